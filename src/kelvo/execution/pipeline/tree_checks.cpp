// What the pipeline reads of a query's own lists: the shape flags, the refused shapes and the
// projections SQL text leaves out.
#include "kelvo/execution/pipeline/tree_checks.hpp"

#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/recursion.hpp"
#include "kelvo/compile/compiler/node_lowering.hpp"
#include "kelvo/compile/trees/tree_helpers.hpp"
#include "kelvo/execution/pipeline/pipeline.hpp"
#include "kelvo/language/expr/aggregate_expression.hpp"
#include "kelvo/language/expr/nodes.hpp"
#include "kelvo/language/query/query_objects.hpp"
#include "kelvo/language/std/window_nodes.hpp"

#include <regex>
#include <unordered_set>
#include <vector>

namespace kelvo {

namespace {

// Whether a node the probe is after lies under `node`, through the children named expr, exprs,
// arg, args, left and right: our nodes by their typed fields, anything else by attribute.
class AggregateProbe {
public:
	explicit AggregateProbe(bool windows) : windows_(windows) {
	}

	bool found(nb::handle node) {
		// A node met again can be answered with false: had its first visit found something, the
		// search would have ended there. This also ends a walk through a cycle.
		if (node.is_none() || !visited_.insert(node.ptr()).second) {
			return false;
		}
		// With `windows_` set a window node itself ends the search. Without it only an aggregate
		// with a function does, so a window is passed through to its argument.
		if (windows_ ? is_aggregate_or_window_shaped(node) : is_aggregate(node)) {
			return true;
		}
		WalkGuard guard(" while looking for aggregates");
		// Window nodes are taken before the switch on kinds, and only their argument is followed.
		if (WindowNode *window = as_window_node(node)) {
			return found(window->arg);
		}
		switch (kind_of(node)) {
		case ExprKind::Expression:
		case ExprKind::Exists: {
			auto &e = nb::cast<Expression &>(node);
			return found(e.left) || found(e.right);
		}
		case ExprKind::Aliased:
			return found(nb::cast<AliasedExpression &>(node).expr);
		case ExprKind::Presence:
			return found(nb::cast<PresenceExpression &>(node).expr);
		case ExprKind::Negated:
			return found(nb::cast<NegatedExpression &>(node).expr);
		case ExprKind::Distinct:
			return any_item(nb::cast<DistinctExpression &>(node).exprs, false);
		case ExprKind::FunctionCall:
			return any_item(nb::cast<FunctionCallExpression &>(node).args, true);
		case ExprKind::Aggregate:
			return found(nb::cast<AggregateExpression &>(node).arg);
		case ExprKind::Other: {
			// Plain numbers, text and bytes are leaves, so the six attribute lookups are spared
			// for them.
			PyObject *v = node.ptr();
			bool plain = PyLong_Check(v) || PyFloat_Check(v) || PyUnicode_Check(v) || PyBytes_Check(v);
			return !plain && by_attribute(node);
		}
		default:
			return false; // references, variables and values hold no expression, nor the windows' keys
		}
	}

private:
	// An aggregate proper: a case arm's carrier, which has no function, counts by what it carries.
	static bool is_aggregate(nb::handle node) {
		return kind_of(node) == ExprKind::Aggregate && !empty_function_name(nb::cast<AggregateExpression &>(node).func);
	}

	// The items of a sequence, a tuple among them never looked into; in `args`, a list is.
	bool any_item(nb::handle items, bool lists_inside) {
		if (items.is_none()) {
			return false;
		}
		for (const nb::object &item : items_of(items)) {
			if (lists_inside && PyList_Check(item.ptr())) {
				// The nested call passes false, so lists are opened one level deep: in args [[x]]
				// the x is reached, while a list inside that inner list goes to found() as a node.
				if (any_item(item, false)) {
					return true;
				}
			} else if (!PyTuple_Check(item.ptr()) && found(item)) {
				return true;
			}
		}
		return false;
	}

	// A stand-in's children, read without running attribute hooks (a member named `arg` or `left`
	// must not count).
	bool by_attribute(nb::handle node) {
		for (const char *field : {"expr", "exprs", "arg", "args", "left", "right"}) {
			nb::object value = generic_attr_opt(node, field);
			if (!value.is_valid()) {
				continue;
			}
			std::string_view name(field);
			// "exprs" and "args" are walked as sequences, the other fields as single nodes. A
			// field the node lacks was skipped above.
			if (name == "exprs" || name == "args" ? any_item(value, name == "args") : found(value)) {
				return true;
			}
		}
		return false;
	}

	bool windows_;
	std::unordered_set<const PyObject *> visited_;
};

bool holds_aggregate(nb::handle node) {
	// Each call makes its own probe, so the visited set never hides a node from a later question.
	return AggregateProbe(false).found(node);
}

bool is_union_filter(nb::handle filter) {
	return as_union_query(filter) || class_named(filter, "UnionQuery");
}

} // namespace

bool contains_aggregate_or_window(nb::handle node) {
	return AggregateProbe(true).found(node);
}

bool top_cuts_rows(TopExpression &top) {
	// Tells "no keys at all", which cuts rows as a plain limit does, from "every key holds an
	// aggregate", which does not. With desc(count(x)) as the only key the loop finds an aggregate
	// and the result is false; with x as a further key it is true.
	bool any_key = false;
	for (nb::handle keys : {nb::handle(top.sort_keys), nb::handle(top.grouping)}) {
		for (const nb::object &key : items_of(keys)) {
			any_key = true;
			SortKey *sort = as_sort_key(key);
			// A sort key is judged by the expression it wraps, a grouping key as it stands.
			if (!holds_aggregate(sort ? nb::handle(sort->expr) : nb::handle(key))) {
				return true;
			}
		}
	}
	return !any_key;
}

// Reads the flags from the query's top-level filters and projections in one pass over each.
// Anything that is not a Query, a set operation among them, gets the default shape.
QueryShape shape_of(nb::handle query) {
	QueryShape shape;
	Query *q = as_query(query);
	if (!q) {
		return shape;
	}
	for (const nb::object &f : items_of(q->filters)) {
		shape.set_operation_filter = shape.set_operation_filter || is_union_filter(f);
		if (kind_of(f) == ExprKind::Top) {
			shape.top_filter = true;
			nb::handle kind = nb::cast<TopExpression &>(f).top_kind;
			// The flags are joined with `or`, so a later plain top filter does not clear what an
			// earlier distinct one set.
			shape.distinct_top =
			    shape.distinct_top || text_is(kind, "top_distinct") || text_is(kind, "bottom_distinct");
		}
	}
	std::vector<nb::object> projections = items_of(q->projections);
	for (const nb::object &p : projections) {
		shape.aggregate_projection = shape.aggregate_projection || contains_aggregate_or_window(p);
		// An alias is looked through here, so a rank counts with or without a name of its own.
		nb::handle inner =
		    kind_of(p) == ExprKind::Aliased ? nb::handle(nb::cast<AliasedExpression &>(p).expr) : nb::handle(p);
		shape.rank_projection = shape.rank_projection || kind_of(inner) == ExprKind::Rank;
	}
	std::vector<nb::object> items = projections;
	// Distinct counts only as the sole projection. Its expressions then stand in for the
	// projections in the count below, so distinct(count(x), y) gives one aggregate item.
	shape.distinct_projection = projections.size() == 1 && kind_of(projections[0]) == ExprKind::Distinct;
	if (shape.distinct_projection) {
		items = items_of(nb::cast<DistinctExpression &>(projections[0]).exprs);
	}
	for (const nb::object &item : items) {
		nb::handle inner = kind_of(item) == ExprKind::Aliased ? nb::handle(nb::cast<AliasedExpression &>(item).expr)
		                                                      : nb::handle(item);
		// Only an item that is itself an aggregate, under at most one alias, is counted. count(x)
		// + 1 sets aggregate_projection above but adds nothing here.
		shape.aggregate_items += kind_of(inner) == ExprKind::Aggregate ? 1 : 0;
	}
	return shape;
}

// Raises ValueError for the refused combination and otherwise leaves the query as it is. An empty
// select list and anything that is not a Query pass without a check.
void refuse_unsupported_shapes(nb::handle query) {
	Query *q = as_query(query);
	if (!q || nb::len(q->projections) == 0) {
		return;
	}
	for (const nb::object &p : items_of(q->projections)) {
		// One projection without an aggregate means the result still has rows to cut, so the
		// filters need no look. A window function over plain values counts as such a projection.
		if (!holds_aggregate(p)) {
			return;
		}
	}
	for (const nb::object &f : items_of(q->filters)) {
		if (kind_of(f) == ExprKind::Top && top_cuts_rows(nb::cast<TopExpression &>(f))) {
			raise_error(
			    PyExc_ValueError,
			    "top(...), bottom(...), limit(...) and order_by(...) over rows cannot stand beside a select list of "
			    "aggregates alone: the aggregates fold the rows into one before any row could be cut. Select the "
			    "rows the filter keeps (with the values the aggregate reads) and aggregate those in a query of "
			    "their own, or order by the aggregate itself, as in top(3, desc(count(x).per(k))) beside "
			    "select(k, count(x).per(k)).");
		}
	}
}

// The whole name must match: "__sort_key_0" does, "__sort_key_" and "my__sort_key_0" do not. None
// and values that are not strings are turned away before their text is read.
bool is_postprocess_only_alias(nb::handle name) {
	static const std::regex pattern("^__(sort|group)_key_[0-9]+$");
	return !name.is_none() && PyUnicode_Check(name.ptr()) && std::regex_match(field_text(name), pattern);
}

namespace {

// The reserved name alone is not enough: a column holding an aggregate or window is kept, because
// leaving it out would change what the query computes. A projection without an alias never
// qualifies.
bool postprocess_only(nb::handle projection) {
	if (kind_of(projection) != ExprKind::Aliased) {
		return false;
	}
	auto &a = nb::cast<AliasedExpression &>(projection);
	return is_postprocess_only_alias(a.alias_name) && !contains_aggregate_or_window(a.expr);
}

} // namespace

bool has_postprocess_only_columns(nb::handle query) {
	// Set operations may nest, so each member is asked through the same function, and the first
	// hit ends the search.
	if (UnionQuery *u = as_union_query(query)) {
		for (const nb::object &member : items_of(u->queries)) {
			if (has_postprocess_only_columns(member)) {
				return true;
			}
		}
		return false;
	}
	for (const nb::object &p : items_of(query.attr("projections"))) {
		if (postprocess_only(p)) {
			return true;
		}
	}
	return false;
}

// Changes the query object it is given, so a caller that still needs these columns must read them
// first. Set operations are handled member by member, down to the single queries.
void strip_postprocess_only_columns(nb::handle query) {
	if (UnionQuery *u = as_union_query(query)) {
		for (const nb::object &member : items_of(u->queries)) {
			strip_postprocess_only_columns(member);
		}
		return;
	}
	// The kept projections go into a new list in their old order, and the attribute is replaced
	// only once that list is complete. If nothing is kept, the query ends up with an empty list.
	nb::list kept;
	for (const nb::object &p : items_of(query.attr("projections"))) {
		if (!postprocess_only(p)) {
			kept.append(p);
		}
	}
	nb::setattr(query, "projections", kept);
}

} // namespace kelvo
