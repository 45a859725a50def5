#pragma once
// The ordering vocabulary of kelvo_duckdb.std.aggregates: sort keys, the ranking and top-k nodes and
// the five window nodes, with their fields as the walkers read them. `grouping` is the partition
// list that `per` extends; `sort_keys` the caller's ordering terms (SortKeys or bare expressions).
#include "kelvo/common/core/gc.hpp"
#include "kelvo/language/expr/base_expression.hpp"

namespace kelvo {

// One sort criterion; a plain value, not a node.
struct SortKey {
	nb::object expr, direction;

	template <class F>
	void for_each_ref(F &&f) {
		f(expr);
		f(direction);
	}
};

struct WindowNode : BaseExpression {
	nb::object func, arg, sort_keys, grouping;

	WindowNode(ExprKind k, nb::object fn, nb::object a, nb::object keys)
	    : BaseExpression(k), func(std::move(fn)), arg(std::move(a)), sort_keys(std::move(keys)), grouping(nb::list()) {
	}
	~WindowNode() override {
		release_children();
	}
	void visit_refs(RefVisitor f) override {
		f(func);
		f(arg);
		f(sort_keys);
		f(grouping);
	}
};

// RankExpression (func, sort_keys), CumsumExpression (arg, sort_keys), CumulativeExpression (func,
// arg, sort_keys) and WindowAggExpression (func, arg) need no field of their own.
struct RankExpression : WindowNode {
	using WindowNode::WindowNode;
};
struct CumsumExpression : WindowNode {
	using WindowNode::WindowNode;
};
struct CumulativeExpression : WindowNode {
	using WindowNode::WindowNode;
};
struct WindowAggExpression : WindowNode {
	using WindowNode::WindowNode;
};

struct TopExpression : WindowNode {
	nb::object limit, top_kind;

	TopExpression(nb::object lim, nb::object keys, nb::object k)
	    : WindowNode(ExprKind::Top, nb::none(), nb::none(), std::move(keys)), limit(std::move(lim)),
	      top_kind(std::move(k)) {
	}
	~TopExpression() override {
		release_children();
	}
	void visit_refs(RefVisitor f) override {
		WindowNode::visit_refs(f);
		f(limit);
		f(top_kind);
	}
};

struct LagLeadExpression : WindowNode {
	nb::object offset, default_;

	LagLeadExpression(nb::object fn, nb::object a, nb::object keys, nb::object off, nb::object dflt)
	    : WindowNode(ExprKind::LagLead, std::move(fn), std::move(a), std::move(keys)), offset(std::move(off)),
	      default_(std::move(dflt)) {
	}
	~LagLeadExpression() override {
		release_children();
	}
	void visit_refs(RefVisitor f) override {
		WindowNode::visit_refs(f);
		f(offset);
		f(default_);
	}
};

struct ValueWindowExpression : WindowNode {
	nb::object index;

	ValueWindowExpression(nb::object fn, nb::object a, nb::object keys, nb::object i)
	    : WindowNode(ExprKind::ValueWindow, std::move(fn), std::move(a), std::move(keys)), index(std::move(i)) {
	}
	~ValueWindowExpression() override {
		release_children();
	}
	void visit_refs(RefVisitor f) override {
		WindowNode::visit_refs(f);
		f(index);
	}
};

// The window node behind `h` (any of the seven classes, by kind tag), or nullptr.
WindowNode *as_window_node(nb::handle h);
SortKey *as_sort_key(nb::handle h);

} // namespace kelvo
