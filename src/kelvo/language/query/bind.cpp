/*
 * Binds the active-model slot first, then the query classes beside it.
 */
#include "kelvo/language/query/bind.hpp"

#include "kelvo/language/query/binders.hpp"

namespace kelvo {

void bind_query(nb::module_ &root) {
	bind_active_model(root);
	bind_query_objects(root);
}

} // namespace kelvo
