/*
 * Holds one aggregate call as a node: function and argument are set at construction, while the
 * grouping and filter lists start empty and are filled later.
 */
#pragma once
#include "kelvo/language/expr/base_expression.hpp"

namespace kelvo {

struct AggregateExpression : BaseExpression {
	nb::object func, arg;
	nb::list per, filters; // `_per` and `_filters` on the Python side

	AggregateExpression(nb::object f, nb::object a)
	    : BaseExpression(ExprKind::Aggregate), func(std::move(f)), arg(std::move(a)) {
	}
	~AggregateExpression() override {
		release_children();
	}
	void visit_refs(RefVisitor f) override {
		f(func);
		f(arg);
		f(per);
		f(filters);
	}
};

} // namespace kelvo
