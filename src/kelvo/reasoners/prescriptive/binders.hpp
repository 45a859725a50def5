#pragma once
// The binders of the prescriptive area, called by bind_prescriptive in this order.
#include "kelvo/common/core/python.hpp"

namespace kelvo {

// kelvo_duckdb.reasoners.prescriptive.highs_solver
void bind_solve_driver(nb::module_ &root);
void bind_prescriptive_variable(nb::module_ &root);
void bind_prescriptive_result(nb::module_ &root);
void bind_prescriptive_constraint(nb::module_ &root);
void bind_prescriptive_dsl(nb::module_ &root);
void bind_prescriptive_compiler(nb::module_ &root);
void bind_prescriptive_problem(nb::module_ &root);

} // namespace kelvo
