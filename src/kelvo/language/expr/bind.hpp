#pragma once
#include "kelvo/common/core/python.hpp"

namespace kelvo {

// kelvo_duckdb.expression, aggregate_expression, parameter and dsl_validation. Needs nothing bound
// before it; the schema must be bound after it (it completes PropertyReference and installs the
// hooks the nodes read concepts and declarations through), and so must the query objects (they
// install the hooks the aggregates read queries through).
void bind_expr(nb::module_ &root);

} // namespace kelvo
