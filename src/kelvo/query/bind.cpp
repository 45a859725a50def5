/*
 * Fills the query module: the active-model slot first, then the query classes.
 */
#include "kelvo/query/bind.hpp"

#include "kelvo/query/binders.hpp"

namespace kelvo {

void bind_query(nb::module_ &root) {
	bind_active_model(root);
	bind_query_objects(root);
}

} // namespace kelvo
