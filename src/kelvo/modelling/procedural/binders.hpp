#pragma once
// The binders of the procedural area, called by bind_procedural in this order.
#include "kelvo/common/core/python.hpp"

namespace kelvo {

void bind_procedural_dml(nb::module_ &root); // kelvo_duckdb.compiler.procedural_dml
void bind_procedure(nb::module_ &root);      // kelvo_duckdb.procedural

} // namespace kelvo
