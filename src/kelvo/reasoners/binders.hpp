#pragma once
// The binders of the reasoners area, called by bind_reasoners in this order.
#include "kelvo/core/python.hpp"

namespace kelvo {

// kelvo_duckdb.reasoners.graph(.graph)
void bind_reasoner_beginnings(nb::module_ &root);
// kelvo_duckdb.reasoners.prescriptive.highs_solver
void bind_solve_driver(nb::module_ &root);

} // namespace kelvo
