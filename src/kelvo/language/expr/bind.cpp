/*
 * Binds the expression area into its Python modules in a fixed order. The root node class goes
 * first, because nanobind needs a base class registered before the classes derived from it.
 */
#include "kelvo/language/expr/bind.hpp"

#include "kelvo/common/core/submodules.hpp"
#include "kelvo/language/expr/binders.hpp"

namespace kelvo {

void bind_expr(nb::module_ &root) {
	nb::module_ expression = submodule("kelvo_duckdb.expression");
	bind_expression_base(expression);
	bind_wrapping_nodes(expression);
	bind_property_reference(expression);
	bind_two_operand_nodes(expression);
	bind_aggregate_expression(root);
	bind_parameter(root);
	bind_dsl_validation(root);
}

} // namespace kelvo
