#pragma once
// The binders of the expression area, called by bind_expr in this order. The first four fill
// kelvo_duckdb.expression, in the order the module defines its names.
#include "kelvo/common/core/python.hpp"

namespace kelvo {

void bind_expression_base(nb::module_ &expression);    // module functions and BaseExpression
void bind_wrapping_nodes(nb::module_ &expression);     // the wrapping and call nodes
void bind_property_reference(nb::module_ &expression); // the node; the schema adds its behaviour
void bind_two_operand_nodes(nb::module_ &expression);  // Expression, ExistsExpression
void bind_aggregate_expression(nb::module_ &root);     // kelvo_duckdb.aggregate_expression
void bind_parameter(nb::module_ &root);                // kelvo_duckdb.parameter
void bind_dsl_validation(nb::module_ &root);           // kelvo_duckdb.dsl_validation

} // namespace kelvo
