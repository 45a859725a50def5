#pragma once
#include "kelvo/core/python.hpp"

namespace kelvo {

// kelvo_duckdb.expression, aggregate_expression, parameter and dsl_validation. Needs nothing bound
// before it; the schema must be bound after it (it completes PropertyReference and installs the
// hooks the nodes read concepts and declarations through).
void bind_expr(nb::module_ &root);

// What the module init calls until it calls the area binders: bind_expr, then bind_paths, as the
// module was bound before. It goes with the switch.
void bind_expressions(nb::module_ &root);

} // namespace kelvo
