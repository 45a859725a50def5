#pragma once
// The read of a decision-variable family's solved values inside a query, with its fields. The
// serializer writes it; the prescriptive area binds it in prescriptive_variable.
#include "kelvo/language/expr/nodes.hpp"

namespace kelvo {

// `left` is the family, `op` "vesk_values", `right` the value or entity read for, `sol_index` the
// number of the solution. Its kind is Expression's: it is one, and walkers that take every
// Expression take it too.
struct ProblemVariableValuesExpression : Expression {
	nb::object sol_index;

	ProblemVariableValuesExpression(nb::object family, nb::object subject, nb::object index)
	    : Expression(ExprKind::Expression, std::move(family), nb::str("vesk_values"), std::move(subject)),
	      sol_index(std::move(index)) {
	}
	~ProblemVariableValuesExpression() override {
		release_children();
	}
	void visit_refs(RefVisitor f) override {
		Expression::visit_refs(f);
		f(sol_index);
	}
};

ProblemVariableValuesExpression *as_values_expression(nb::handle h);

} // namespace kelvo
