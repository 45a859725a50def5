/*
 * Holds the operand, wrapper and call nodes of an expression tree as structs whose children are
 * owned Python references. A constructor stamps the node's ExprKind tag, so a walker can pick the
 * concrete type by tag and cast without reading Python attributes. A node type that adds Python
 * fields hands them to the visitor in visit_refs and calls release_children in its own destructor,
 * so fields, visitor and destructor have to change together.
 */
#pragma once
#include "kelvo/language/expr/base_expression.hpp"

namespace kelvo {

// Node types of kelvo_duckdb.expression. Every child is an nb::object: any value can be a leaf.

struct Expression : BaseExpression {
	nb::object left, op, right;

	Expression(nb::object l, nb::object o, nb::object r)
	    : BaseExpression(ExprKind::Expression), left(std::move(l)), op(std::move(o)), right(std::move(r)) {
	}
	// The call is made here and not left to the base destructor: once that one runs, virtual calls
	// no longer reach this class's visit_refs.
	~Expression() override {
		release_children();
	}
	void visit_refs(RefVisitor f) override {
		f(left);
		f(op);
		f(right);
	}

protected:
	// For derived nodes that keep the three-operand layout under a tag of their own; a walker may
	// cast such a node to Expression.
	Expression(ExprKind k, nb::object l, nb::object o, nb::object r)
	    : BaseExpression(k), left(std::move(l)), op(std::move(o)), right(std::move(r)) {
	}
};

struct ExistsExpression : Expression {
	nb::object agg;

	// An existence test is stored as a comparison of the aggregate with zero: negate=false gives
	// `agg != 0`, negate=true gives `agg == 0`. The base is initialised before `agg`, so `a` is
	// copied into `left` first and only then moved.
	ExistsExpression(nb::object a, bool negate)
	    : Expression(ExprKind::Exists, a, nb::str(negate ? "==" : "!="), nb::int_(0)), agg(std::move(a)) {
	}
	~ExistsExpression() override {
		release_children();
	}
	void visit_refs(RefVisitor f) override {
		// `left` and `agg` start as two references to one object, and both are reported because
		// each holds its own count.
		Expression::visit_refs(f);
		f(agg);
	}
};

// One wrapped operand.
template <ExprKind K>
struct Wrapping : BaseExpression {
	nb::object expr;

	explicit Wrapping(nb::object e) : BaseExpression(K), expr(std::move(e)) {
	}
	~Wrapping() override {
		release_children();
	}
	void visit_refs(RefVisitor f) override {
		f(expr);
	}
};

struct AliasedExpression : BaseExpression {
	nb::object expr, alias_name;

	AliasedExpression(nb::object e, nb::object a)
	    : BaseExpression(ExprKind::Aliased), expr(std::move(e)), alias_name(std::move(a)) {
	}
	~AliasedExpression() override {
		release_children();
	}
	void visit_refs(RefVisitor f) override {
		f(expr);
		f(alias_name);
	}
};

struct PresenceExpression : Wrapping<ExprKind::Presence> {
	using Wrapping::Wrapping;
};

struct DistinctExpression : BaseExpression {
	nb::object exprs;

	explicit DistinctExpression(nb::object e) : BaseExpression(ExprKind::Distinct), exprs(std::move(e)) {
	}
	~DistinctExpression() override {
		release_children();
	}
	void visit_refs(RefVisitor f) override {
		f(exprs);
	}
};

struct NegatedExpression : BaseExpression {
	nb::object strict_sql, expr;

	NegatedExpression(nb::object e, nb::object strict)
	    : BaseExpression(ExprKind::Negated), strict_sql(std::move(strict)), expr(std::move(e)) {
	}
	~NegatedExpression() override {
		release_children();
	}
	void visit_refs(RefVisitor f) override {
		f(strict_sql);
		f(expr);
	}
};

struct FunctionCallExpression : BaseExpression {
	nb::object func_name, args;

	FunctionCallExpression(nb::object name, nb::object a)
	    : BaseExpression(ExprKind::FunctionCall), func_name(std::move(name)), args(std::move(a)) {
	}
	~FunctionCallExpression() override {
		release_children();
	}
	void visit_refs(RefVisitor f) override {
		f(func_name);
		f(args);
	}
};

struct PropertyReferenceCall : BaseExpression {
	nb::object prop_ref, target;

	PropertyReferenceCall(nb::object p, nb::object t)
	    : BaseExpression(ExprKind::PropertyReferenceCall), prop_ref(std::move(p)), target(std::move(t)) {
	}
	~PropertyReferenceCall() override {
		release_children();
	}
	void visit_refs(RefVisitor f) override {
		f(prop_ref);
		f(target);
	}
};

struct RelationshipCall : BaseExpression {
	nb::object rel, args;
	// A plain flag, not a Python reference, so visit_refs leaves it out.
	bool is_optional = false;

	RelationshipCall(nb::object r, nb::object a)
	    : BaseExpression(ExprKind::RelationshipCall), rel(std::move(r)), args(std::move(a)) {
	}
	~RelationshipCall() override {
		release_children();
	}
	void visit_refs(RefVisitor f) override {
		f(rel);
		f(args);
	}
};

// The negation refusal, shared with the module function.
bool contains_isin_with_none(nb::handle expr);

// Builders the operators use.
nb::object new_expression(nb::handle left, const char *op, nb::handle right);
nb::object new_negation(nb::handle expr, bool strict_sql);

} // namespace kelvo
