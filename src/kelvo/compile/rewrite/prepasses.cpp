// kelvo_duckdb.compiler.query_prepasses: the tree rewrites of a query's private clone before it is
// serialised. Each rewrite has its own walkers, as its reach differs from the others'; walkers
// dispatch on the exact class name (a subclass under another name is an unknown node), test for a
// member reference before any probe, and probe the child names by the generic attribute lookup.
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/module_attr.hpp"
#include "kelvo/common/core/recursion.hpp"
#include "kelvo/common/core/submodules.hpp"
#include "kelvo/compile/compiler/query_analysis.hpp"
#include "kelvo/compile/rewrite/binders.hpp"
#include "kelvo/compile/rewrite/rewrites.hpp"
#include "kelvo/compile/rewrite/tree_walk.hpp"
#include "kelvo/compile/trees/ast_clone.hpp"
#include "kelvo/compile/trees/tree_helpers.hpp"
#include "kelvo/language/expr/aggregate_expression.hpp"
#include "kelvo/language/expr/base_expression.hpp"
#include "kelvo/language/expr/nodes.hpp"
#include "kelvo/language/expr/property_reference.hpp"
#include "kelvo/language/query/query_objects.hpp"
#include "kelvo/language/std/window_nodes.hpp"

#include <string>
#include <unordered_set>
#include <vector>

namespace kelvo {

// -- alias collection ----------------------------------------------------------------------------

void collect(nb::handle node, nb::set out, bool descend) {
	// Nodes of a class not named below add nothing and are not entered.
	WalkGuard guard(" while collecting a query's variables");
	if (node.is_none()) {
		return;
	}
	// Attributes such as args, sort_keys and arms reach their elements through this branch.
	if (is_list_or_tuple(node)) {
		for (nb::handle item : node) {
			collect(item, out, descend);
		}
		return;
	}
	std::string name = class_name(node);
	auto walk = [&](const char *attr) {
		nb::object v = generic_attr_opt(node, attr);
		if (v.is_valid()) {
			collect(v, out, descend);
		}
	};
	if (name == "Concept" || name == "ConceptReference") {
		// The set holds object addresses, the number CPython's id() gives, so two distinct nodes
		// with equal contents are two entries. An address identifies a node only while that node
		// is alive.
		out.add(nb::int_(reinterpret_cast<intptr_t>(node.ptr())));
	} else if (name == "PropertyReference") {
		collect(field(node, ExprKind::PropertyReference, &PropertyReference::concept_ref, "concept_ref"), out, descend);
	} else if (name == "PropertyReferenceCall") {
		walk("prop_ref");
		walk("target");
	} else if (name == "RelationshipCall") {
		walk("args");
	} else if (name == "Expression" || name == "ExistsExpression") {
		walk("left");
		walk("right");
	} else if (name == "AliasedExpression" || name == "PresenceExpression" || name == "NegatedExpression" ||
	           name == "SortKey") {
		walk("expr");
	} else if (name == "DistinctExpression") {
		walk("exprs");
	} else if (name == "FunctionCallExpression") {
		walk("args");
	} else if (name == "AggregateExpression") {
		walk("arg");
		walk("_per");
		walk("_filters");
	} else if (name == "RankExpression" || name == "TopExpression") {
		walk("sort_keys");
		walk("grouping");
	} else if (name == "WindowAggExpression") {
		walk("arg");
		walk("grouping");
	} else if (name == "CumsumExpression" || name == "CumulativeExpression" || name == "LagLeadExpression" ||
	           name == "ValueWindowExpression") {
		walk("arg");
		walk("sort_keys");
		walk("grouping");
	} else if (name == "_CaseChain") {
		walk("arms");
	} else if (name == "QueryColumnReference") {
		// With descend false the walk stays in the expression itself and ignores variables of the
		// query behind the column.
		if (descend) {
			collect_from_query(generic_attr_opt(node, "query"), out, descend);
		}
	} else if (name == "UnionColumnReference") {
		if (descend) {
			collect_from_query(generic_attr_opt(node, "union_query"), out, descend);
		}
	}
}

void collect_from_query(nb::handle query, nb::set out, bool descend) {
	if (!query.is_valid() || query.is_none()) {
		return;
	}
	if (is_union(query)) {
		for (nb::handle member : union_members(query)) {
			collect_from_query(member, out, descend);
		}
		// A union adds its own projections after those of its members; its filters are not read
		// here. A plain query adds filters and projections.
		collect(query_projections(query), out, descend);
		return;
	}
	collect(query_filters(query), out, descend);
	collect(query_projections(query), out, descend);
}

namespace {

// -- nested-query inlining ----------------------------------------------------------------------

bool is_nested_query(nb::handle f) {
	return as_query(f) != nullptr || named(f, "Query");
}

} // namespace

// Replaces each query found among the filters by that query's own filters, in the same place: [a,
// Q[b, R[c]]] becomes [a, b, c]. Only filters are taken over; a nested query's projections play no
// part. The filters attribute is set to a new list on q, and on each nested query as well.
void inline_nested_queries(nb::handle q) {
	WalkGuard guard(" while inlining nested queries");
	if (is_union(q)) {
		for (nb::handle member : union_members(q)) {
			inline_nested_queries(member);
		}
		return;
	}
	nb::list inlined;
	for (nb::handle f : query_filters(q)) {
		if (!is_nested_query(f)) {
			inlined.append(f);
			continue;
		}
		// The nested query is flattened first, so the loop below meets no further query among its
		// filters.
		inline_nested_queries(f);
		// One memo serves all filters of the same nested query; the next nested query starts with
		// a fresh one.
		nb::dict memo;
		for (nb::handle inner : query_filters(f)) {
			inlined.append(clone_expression(inner, memo));
		}
	}
	nb::setattr(q, "filters", inlined);
}

namespace {

// -- group-key injection ------------------------------------------------------------------------

bool is_plain_literal(nb::handle h) {
	return nb::isinstance<nb::int_>(h) || nb::isinstance<nb::float_>(h) || nb::isinstance<nb::str>(h) ||
	       nb::isinstance<nb::bool_>(h);
}

bool is_case_chain(nb::handle h) {
	return kind_of(h) == ExprKind::CaseChain;
}

nb::object agg_arg(nb::handle h) {
	return field(h, ExprKind::Aggregate, &AggregateExpression::arg, "arg");
}

bool has_agg(nb::handle node) {
	WalkGuard guard(" while looking for aggregates");
	if (node.is_none()) {
		return false;
	}
	if (named(node, "AggregateExpression")) {
		// An aggregate with an empty function name computes nothing itself, so it counts only if
		// its argument holds a real aggregate.
		return !empty_function_name(agg_func(node)) || has_agg(agg_arg(node));
	}
	if (is_case_chain(node)) {
		for (nb::handle arm : nb::cast<CaseChain &>(node).arms) {
			if (has_agg(arm)) {
				return true;
			}
		}
		return false;
	}
	if (is_property_reference(node)) {
		return false;
	}
	return any_operand(node, has_agg);
}

// Tells whether a projection can do without a group key. Constants, aggregates and window
// expressions can; a plain column cannot, and neither can None. Compound nodes are judged by their
// operands.
bool is_grouping_exempt(nb::handle node) {
	WalkGuard guard(" while looking for grouping keys");
	if (node.is_none()) {
		return false;
	}
	if (is_plain_literal(node)) {
		return true;
	}
	// This has to come before the general aggregate test, so that an aggregate without a function
	// is judged by its argument and a bare column inside it still becomes a key.
	if (named(node, "AggregateExpression") && empty_function_name(agg_func(node))) {
		return is_grouping_exempt(agg_arg(node));
	}
	if (is_aggregate_or_window_shaped(node)) {
		return true;
	}
	if (is_case_chain(node)) {
		for (nb::handle arm : nb::cast<CaseChain &>(node).arms) {
			// One exempt arm is enough here, whereas binary operands and call arguments must all
			// be exempt.
			if (is_grouping_exempt(arm)) {
				return true;
			}
		}
		return false;
	}
	if (is_property_reference(node)) {
		return false;
	}
	nb::object left = probe(node, "left"), right = probe(node, "right");
	if (left.is_valid() && right.is_valid()) {
		// For example, an aggregate plus 1 is exempt because both sides are, but a column plus 1
		// is not.
		return is_grouping_exempt(left) && is_grouping_exempt(right);
	}
	if (nb::object v = probe(node, "expr"); v.is_valid()) {
		return is_grouping_exempt(v);
	}
	if (nb::object v = probe(node, "args"); v.is_valid()) {
		// A call with no arguments, None or an empty list, depends on no column and needs no key.
		if (v.is_none()) {
			return true;
		}
		for (nb::handle a : v) {
			// An argument may itself be a list; its items are checked one level down.
			if (nb::isinstance<nb::list>(a)) {
				for (nb::handle item : a) {
					if (!is_grouping_exempt(item)) {
						return false;
					}
				}
			} else if (!is_grouping_exempt(a)) {
				return false;
			}
		}
		return true;
	}
	return false;
}

} // namespace

// Sets the grouping of a query that mixes aggregates with plain projections: [name, sum(x)] gets
// the grouping [name]. Nothing is set when there is no aggregate, when there is no plain
// projection, or when the query already has a non-empty grouping. Each member of a union is
// handled alone.
void auto_inject_group_keys(nb::handle q) {
	if (is_union(q)) {
		for (nb::handle member : union_members(q)) {
			auto_inject_group_keys(member);
		}
		return;
	}
	std::vector<nb::object> candidates;
	for (nb::handle p : query_projections(q)) {
		// A distinct wrapper is opened so that its expressions are judged one by one; the wrapper
		// itself never becomes a key.
		if (kind_of(p) == ExprKind::Distinct) {
			for (nb::handle e : nb::cast<DistinctExpression &>(p).exprs) {
				candidates.push_back(nb::borrow(e));
			}
		} else {
			candidates.push_back(nb::borrow(p));
		}
	}
	bool has_aggregate = false;
	nb::list non_aggregates;
	for (const nb::object &c : candidates) {
		if (has_agg(c)) {
			has_aggregate = true;
		}
		if (!is_grouping_exempt(c)) {
			non_aggregates.append(c);
		}
	}
	if (!has_aggregate || nb::len(non_aggregates) == 0) {
		return;
	}
	nb::object grouping = attr_opt(q, "grouping");
	if (grouping.is_valid() && truthy(grouping)) {
		return;
	}
	// A projected aggregate per key is a value per binding of its keys, and every plain aggregate
	// beside it a scalar: the rows are those bindings, so the keys group them first. Grouped by the
	// plain projections alone, two entities that show the same values would become one row (the
	// serializer keeps a private aggregate's keys out of the grouping it computes, and this one
	// stands then).
	std::vector<nb::object> top_level;
	for (const nb::object &c : candidates) {
		collect_all_aggs(c, top_level);
	}
	nb::list keys;
	// Keys are compared by structure through expressions_equal, so a key shared by several
	// aggregates is added once, at its first place.
	auto add_key = [&](nb::handle k) {
		for (nb::handle present : keys) {
			if (expressions_equal(present, k)) {
				return;
			}
		}
		keys.append(k);
	};
	for (const nb::object &a : top_level) {
		for (nb::handle k : nb::cast<AggregateExpression &>(a).per) {
			add_key(k);
		}
	}
	// Projections [name, sum(x) per customer] give the grouping [customer, name]. Without any per
	// key the plain projections are used as collected, with no removal of duplicates.
	if (nb::len(keys) > 0) {
		for (nb::handle n : non_aggregates) {
			add_key(n);
		}
		non_aggregates = keys;
	}
	nb::setattr(q, "grouping", non_aggregates);
}

// The module parameter stays unnamed because the functions are registered on a submodule looked up
// by its full name. From Python both collectors descend into referenced queries unless told
// otherwise.
void bind_query_prepasses(nb::module_ &) {
	nb::module_ m = submodule("kelvo_duckdb.compiler.query_prepasses");
	m.def("inline_nested_queries", &inline_nested_queries, "q"_a.none());
	m.def(
	    "collect_concept_aliases", [](nb::handle node, nb::set out, bool descend) { collect(node, out, descend); },
	    "node"_a.none(), "out"_a, "descend_into_queries"_a = true);
	m.def(
	    "collect_concept_aliases_from_query",
	    [](nb::handle query, nb::set out, bool descend) { collect_from_query(query, out, descend); }, "query"_a.none(),
	    "out"_a, "descend_into_queries"_a = true);
	m.def("auto_inject_group_keys", &auto_inject_group_keys, "q"_a.none());
}

} // namespace kelvo
