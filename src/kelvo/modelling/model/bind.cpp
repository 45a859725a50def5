/*
 * Runs the model area's binders one after another on the root module it is given.
 */
#include "kelvo/modelling/model/bind.hpp"

#include "kelvo/modelling/model/binders.hpp"

namespace kelvo {

void bind_model(nb::module_ &root) {
	bind_enumerations(root);
	bind_raw_sql(root);
	bind_model_class(root);
	bind_settling(root);
	bind_transaction_undo(root);
	bind_ranges(root);
}

} // namespace kelvo
