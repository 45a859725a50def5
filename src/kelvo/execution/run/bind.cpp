/*
 * Calls the area's four binders in a fixed order on one root module.
 */
#include "kelvo/execution/run/bind.hpp"

#include "kelvo/execution/run/binders.hpp"

namespace kelvo {

void bind_run(nb::module_ &root) {
	bind_postprocess(root);
	bind_query_run(root);
	bind_union_run(root);
	bind_requirements(root);
}

} // namespace kelvo
