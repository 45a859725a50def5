/*
 * Sets up the Python bindings for running queries by calling each binder in turn.
 */
#include "kelvo/run/bind.hpp"

#include "kelvo/run/binders.hpp"

namespace kelvo {

void bind_run(nb::module_ &root) {
	bind_postprocess(root);
	bind_query_run(root);
	bind_union_run(root);
	bind_run_neighbours(root);
	bind_requirements(root);
	bind_rule_result(root);
}

} // namespace kelvo
