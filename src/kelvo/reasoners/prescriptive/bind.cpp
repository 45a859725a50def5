/*
 * Names the prescriptive package first, then runs its binders one after another on the same root
 * module, in the order binders.hpp declares them.
 */
#include "kelvo/reasoners/prescriptive/bind.hpp"

#include "kelvo/common/core/submodules.hpp"
#include "kelvo/reasoners/prescriptive/binders.hpp"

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
