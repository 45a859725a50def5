// rewrite_where_only_per_aggregate_filters_as_semijoin: a threshold on an aggregate grouped by one
// key, in a query that selects only whole-result aggregates, filters rows by membership of the key
// in the groups that pass; grouped as a whole, the query would answer one row per group instead.
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/module_attr.hpp"
#include "kelvo/common/core/recursion.hpp"
#include "kelvo/common/core/submodules.hpp"
#include "kelvo/compile/rewrite/binders.hpp"
#include "kelvo/compile/rewrite/rewrites.hpp"
#include "kelvo/compile/rewrite/tree_walk.hpp"
#include "kelvo/language/expr/aggregate_expression.hpp"
#include "kelvo/language/expr/nodes.hpp"
#include "kelvo/language/query/query_objects.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelvo {

namespace {

// None counts as a literal here, which is_per_less_aggregate_or_literal relies on when a wrapper
// has no inner expression.
bool is_host_literal(nb::handle h) {
	return h.is_none() || nb::isinstance<nb::int_>(h) || nb::isinstance<nb::float_>(h) || nb::isinstance<nb::str>(h) ||
	       nb::isinstance<nb::bool_>(h);
}

nb::object agg_per(nb::handle agg) {
	return field(agg, ExprKind::Aggregate, &AggregateExpression::per, "_per");
}

// Decides whether a projection gives one value for the whole result. `max(x) | 0` passes because
// both sides of `|` do, while a bare column or an aggregate with a grouping fails and stops the
// rewrite for its query.
bool is_per_less_aggregate_or_literal(nb::handle value) {
	WalkGuard guard(" while testing a query's projections");
	if (is_host_literal(value)) {
		return true;
	}
	nb::object v = nb::borrow(value);
	// At most one wrapper is peeled: a second one inside it matches none of the later cases and
	// fails the test. A wrapper without `expr` becomes None and passes as a literal.
	for (const char *wrapper : {"AliasedExpression", "PresenceExpression", "NegatedExpression", "SortKey"}) {
		if (named(v, wrapper)) {
			nb::object inner = probe(v, "expr");
			v = inner.is_valid() ? inner : nb::none();
			break;
		}
	}
	if (is_host_literal(v)) {
		return true;
	}
	if (named(v, "Expression") && text_is(probe(v, "op"), "|")) {
		return is_per_less_aggregate_or_literal(probe(v, "left")) &&
		       is_per_less_aggregate_or_literal(probe(v, "right"));
	}
	if (named(v, "DistinctExpression")) {
		for (nb::handle e : probe(v, "exprs")) {
			if (!is_per_less_aggregate_or_literal(e)) {
				return false;
			}
		}
		return true;
	}
	return named(v, "AggregateExpression") && empty_or_none(agg_per(v));
}

// Splits nested `&` from left to right, so `a & (b & c)` gives a, b, c. Any other node, an `|`
// included, stays whole as one leaf.
void flatten_conjunction_leaves(nb::handle node, std::vector<nb::object> &out) {
	WalkGuard guard(" while splitting a filter");
	if (named(node, "Expression") && text_is(probe(node, "op"), "&")) {
		flatten_conjunction_leaves(probe(node, "left"), out);
		flatten_conjunction_leaves(probe(node, "right"), out);
		return;
	}
	out.push_back(nb::borrow(node));
}

nb::set aliases_of(nb::handle node) {
	nb::set out;
	collect(node, out, true);
	return out;
}

bool is_threshold_op(nb::handle op) {
	for (const char *t : {">", "<", ">=", "<=", "==", "=", "!="}) {
		if (text_is(op, t)) {
			return true;
		}
	}
	return false;
}

struct Threshold {
	nb::object aggregate, key;
};

// Both orders are tried, so `count > 3` and `3 < count` are found alike. A comparison of two
// aggregates is skipped in both turns, and the grouping must have exactly one key.
std::optional<Threshold> find_per_aggregate_threshold(nb::handle leaf) {
	if (!named(leaf, "Expression") || !is_threshold_op(probe(leaf, "op"))) {
		return std::nullopt;
	}
	nb::object left = probe(leaf, "left"), right = probe(leaf, "right");
	for (auto [agg, other] : {std::pair{left, right}, std::pair{right, left}}) {
		if (!named(agg, "AggregateExpression") || named(other, "AggregateExpression")) {
			continue;
		}
		nb::object per = agg_per(agg);
		if (!per.is_none() && nb::len(per) == 1) {
			return Threshold{agg, nb::list(per)[0]};
		}
	}
	return std::nullopt;
}

bool is_subset(nb::handle a, nb::handle b) {
	return truthy(a.attr("issubset")(b));
}

bool overlaps(nb::handle a, nb::handle b) {
	return !truthy(a.attr("isdisjoint")(b));
}

// One conjunct with its variables, collected once so that testing it as a sibling of other leaves
// needs no new walk.
struct Leaf {
	nb::object node;
	nb::set aliases;
};

// The siblings that must travel into the nested query, or nothing when one would need a join the
// nested query lacks.
std::optional<nb::list> sibling_restrictions(nb::handle leaf, nb::handle own, const std::vector<Leaf> &pairs) {
	nb::list siblings;
	for (const Leaf &other : pairs) {
		// With own = {1}, a sibling over {1} travels, one over {2} is ignored and one over {1, 2}
		// refuses the rewrite. An empty list still allows it; only nullopt refuses.
		if (other.node.is(leaf) || nb::len(other.aliases) == 0 || !overlaps(other.aliases, own)) {
			continue;
		}
		if (!is_subset(other.aliases, own)) {
			return std::nullopt;
		}
		siblings.append(other.node);
	}
	return siblings;
}

// Gives back the very same leaf when it does not qualify. `changed` is set but not cleared here,
// so the caller can share one flag among the leaves of a filter.
nb::object rewrite_leaf(nb::handle q, nb::handle leaf, const std::vector<Leaf> &pairs, bool &changed) {
	std::optional<Threshold> found = find_per_aggregate_threshold(leaf);
	if (!found) {
		return nb::borrow(leaf);
	}
	nb::set own = aliases_of(leaf);
	nb::set of_arg = aliases_of(field(found->aggregate, ExprKind::Aggregate, &AggregateExpression::arg, "arg"));
	nb::set of_key = aliases_of(found->key);
	// The argument, the key and the whole leaf must use the same variables; a threshold that
	// brings in another one stays as it is.
	if (!of_arg.equal(of_key) || !of_key.equal(own)) {
		return nb::borrow(leaf);
	}
	std::optional<nb::list> siblings = sibling_restrictions(leaf, own, pairs);
	if (!siblings) {
		return nb::borrow(leaf);
	}
	// The siblings restrict the nested query too, since its groups must be measured over the rows
	// the outer filters keep. They also stay in the outer query.
	nb::list filters;
	filters.append(leaf);
	for (nb::handle s : *siblings) {
		filters.append(s);
	}
	nb::object nested = new_query(nb::getattr(q, "model"), filters);
	nb::list projections;
	projections.append(found->key);
	nb::setattr(nested, "projections", projections);
	nb::list members;
	// The nested query becomes the sole member of a set operation, and the key is compared with
	// that operation's item 0.
	members.append(nested);
	nb::object set_op = module_attr("kelvo_duckdb.query", "UnionQuery")(members);
	changed = true;
	return module_attr("kelvo_duckdb.expression", "Expression")(found->key, "=", set_op[nb::int_(0)]);
}

} // namespace

void rewrite_where_only_per_aggregate_filters_as_semijoin(nb::handle q) {
	WalkGuard guard(" while rewriting threshold filters");
	if (is_union(q)) {
		for (nb::handle member : union_members(q)) {
			rewrite_where_only_per_aggregate_filters_as_semijoin(member);
		}
		return;
	}
	// One projection that is not a whole-result value leaves the query untouched; an empty
	// projection list passes.
	for (nb::handle p : query_projections(q)) {
		if (!is_per_less_aggregate_or_literal(p)) {
			return;
		}
	}
	nb::object filters = query_filters(q);
	// Leaves are gathered from the whole filter list before any is rewritten, so a sibling counts
	// whether it is joined by `&` or stands as a filter of its own. The second flattening below
	// must yield the same node objects, because a leaf is told from its siblings by identity.
	std::vector<Leaf> pairs;
	for (nb::handle f : filters) {
		std::vector<nb::object> leaves;
		flatten_conjunction_leaves(f, leaves);
		for (nb::object &leaf : leaves) {
			pairs.push_back({leaf, aliases_of(leaf)});
		}
	}
	nb::list rebuilt;
	bool any = false;
	for (nb::handle f : filters) {
		std::vector<nb::object> leaves;
		flatten_conjunction_leaves(f, leaves);
		bool changed = false;
		std::vector<nb::object> results;
		for (nb::object &leaf : leaves) {
			results.push_back(rewrite_leaf(q, leaf, pairs, changed));
		}
		// A filter without a rewritten leaf keeps its original object and its place in the list.
		if (!changed) {
			rebuilt.append(f);
			continue;
		}
		any = true;
		// Folding goes to the left: results r0, r1, r2 become `(r0 & r1) & r2`.
		nb::object folded = results[0];
		for (size_t i = 1; i < results.size(); ++i) {
			folded = module_attr("kelvo_duckdb.expression", "Expression")(folded, "&", results[i]);
		}
		rebuilt.append(folded);
	}
	// The query is assigned to only after the loop, so an exception on the way leaves its filter
	// list as it was.
	if (any) {
		nb::setattr(q, "filters", rebuilt);
	}
}

void bind_semijoin(nb::module_ &) {
	submodule("kelvo_duckdb.compiler.query_prepasses")
	    .def("rewrite_where_only_per_aggregate_filters_as_semijoin",
		     &rewrite_where_only_per_aggregate_filters_as_semijoin, "q"_a.none());
}

} // namespace kelvo
