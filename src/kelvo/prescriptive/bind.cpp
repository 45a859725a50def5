/*
 * Sets up the prescriptive reasoner for Python by asking for its package module first and then
 * running each part's binder on the same root.
 */
#include "kelvo/prescriptive/bind.hpp"

#include "kelvo/core/submodules.hpp"
#include "kelvo/prescriptive/binders.hpp"

namespace kelvo {

void bind_prescriptive(nb::module_ &root) {
	submodule("kelvo_duckdb.reasoners.prescriptive");
	bind_solve_driver(root);
	bind_prescriptive_variable(root);
	bind_prescriptive_result(root);
	bind_prescriptive_constraint(root);
	bind_prescriptive_dsl(root);
	bind_prescriptive_compiler(root);
	bind_prescriptive_problem(root);
}

} // namespace kelvo
