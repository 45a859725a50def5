// kelvo_duckdb.query_topk_distinct_split: the rows an ungrouped top or bottom filter keeps, under
// one distinct projection, with duplicates removed afterwards. The inner query cuts the rows and
// projects the distinct items only; the outer query removes the duplicates over its synthetic
// concept, so no sort key ever stands in the DISTINCT list.
#include "kelvo/execution/split/query_topk_distinct_split.hpp"

#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/submodules.hpp"
#include "kelvo/compile/trees/readers.hpp"
#include "kelvo/compile/trees/tree_helpers.hpp"
#include "kelvo/execution/split/binders.hpp"
#include "kelvo/execution/split/split_support.hpp"
#include "kelvo/execution/split/splits.hpp"
#include "kelvo/language/expr/nodes.hpp"
#include "kelvo/language/expr/property_reference.hpp"
#include "kelvo/language/query/query_objects.hpp"
#include "kelvo/language/std/window_nodes.hpp"

namespace kelvo {

// Aliases and names are compared by Python equality, so separate objects for one variable still
// match. Both sides must be property references themselves: an item still wrapped in an alias
// gives false, which is why matching_item unwraps it first.
bool same_property(nb::handle a, nb::handle b) {
	PropertyReference *x = as_property_reference(a);
	PropertyReference *y = as_property_reference(b);
	return x && y && get_alias(x->concept_ref).equal(get_alias(y->concept_ref)) && x->name.equal(y->name);
}

std::optional<DistinctTop> distinct_top_shape(nb::handle query, const char *marker,
                                              std::initializer_list<const char *> kinds) {
	Query &q = query_of(query, "a top-k distinct split");
	// The outer query split_topk_distinct_query builds can itself have an ordered top filter over
	// one distinct projection, so without the marker it would fit this shape again and be split
	// over and over.
	if (query_flag(query, marker) || query_flag(query, "grouping")) {
		return std::nullopt;
	}
	DistinctTop shape;
	shape.top = first_ungrouped_top(q, kinds);
	// Validity is tested first because the cast needs a real filter object.
	if (!shape.top.is_valid() || nb::len(nb::cast<TopExpression &>(shape.top).sort_keys) == 0) {
		return std::nullopt;
	}
	std::vector<nb::object> projections = items_of(q.projections);
	if (projections.size() != 1 || kind_of(projections[0]) != ExprKind::Distinct) {
		return std::nullopt;
	}
	shape.items = items_of(nb::cast<DistinctExpression &>(projections[0]).exprs);
	if (shape.items.empty()) {
		return std::nullopt;
	}
	// The walk goes below the item's surface, so an aggregate nested in arithmetic or a function
	// argument declines as well.
	for (const nb::object &item : shape.items) {
		nb::list found;
		collect_aggregates(item, found);
		if (nb::len(found) > 0) {
			return std::nullopt;
		}
	}
	if (!other_filters_read_only(q, shape.top, shape.items)) {
		return std::nullopt;
	}
	return shape;
}

// For items (p.name under an alias, p.age) and a descending key on p.age, the key loses its
// SortKey, item 0 differs by name and 1 is returned. With repeated items the lowest position wins.
std::optional<size_t> matching_item(const DistinctTop &shape, nb::handle key) {
	nb::object expr = sort_key_expr(key);
	for (size_t i = 0; i < shape.items.size(); ++i) {
		if (same_property(expr, unwrap_alias(shape.items[i]))) {
			return i;
		}
	}
	return std::nullopt;
}

DistinctRows distinct_rows(nb::handle query, const DistinctTop &shape, const char *prefix, const char *column_prefix,
                           bool keep_top) {
	Query &q = nb::cast<Query &>(query);
	DistinctRows out;
	std::vector<nb::object> inner_projections, filters;
	for (size_t i = 0; i < shape.items.size(); ++i) {
		// Columns are named by position, e.g. vesk_topk_distinct_col_0, so two items with the same
		// name or alias cannot collide.
		nb::str column((column_prefix + std::to_string(i)).c_str());
		inner_projections.push_back(new_aliased(unwrap_alias(shape.items[i]), column));
		out.columns.push_back(column);
	}
	for (const nb::object &f : items_of(q.filters)) {
		// The filter is recognised by identity, so another top filter in the query stays in the
		// inner query.
		if (keep_top || !f.is(shape.top)) {
			filters.push_back(f);
		}
	}
	nb::object inner = new_query(q.model, filters);
	// The cut must see the duplicates when it is kept. A top 3 over 9, 9, 7, 5 keeps 9, 9, 7 and
	// ends as 9, 7; a distinct placed before it would give 9, 7, 5.
	nb::setattr(inner, "projections",
	            keep_top ? list_of(inner_projections) : list_of({new_distinct(inner_projections)}));
	out.rows = inner_rows(q.model, prefix, inner, out.columns);
	for (size_t i = 0; i < shape.items.size(); ++i) {
		nb::object member = nb::getattr(out.rows.ref, out.columns[i]);
		out.members.push_back(member);
		nb::handle item = shape.items[i];
		// The generated column name is internal, so an aliased item gets its own alias back for
		// the result.
		out.outer_items.push_back(kind_of(item) == ExprKind::Aliased
		                              ? new_aliased(member, nb::cast<AliasedExpression &>(item).alias_name)
									  : member);
	}
	return out;
}

// The position is used unchecked and must come from matching_item over the same shape that built
// the rows.
nb::object outer_sort_key(const DistinctRows &rows, size_t position, nb::handle key) {
	nb::object direction = sort_key_direction(key);
	nb::handle member = rows.members[position];
	return direction.is_valid() ? new_sort_key(member, direction) : nb::borrow(member);
}

nb::object split_topk_distinct_query(nb::handle query) {
	std::optional<DistinctTop> shape = distinct_top_shape(query, "_topk_distinct_rewritten", {"top", "bottom"});
	if (!shape) {
		return nb::none();
	}
	auto &top = nb::cast<TopExpression &>(shape->top);
	DistinctRows rows = distinct_rows(query, *shape, "topk_distinct_", "vesk_topk_distinct_col_", true);
	// Distinct groups have no one value of a key that is not among them: such an order is dropped
	// whole rather than guessed.
	std::vector<nb::object> keys;
	for (const nb::object &key : items_of(top.sort_keys)) {
		std::optional<size_t> at = matching_item(*shape, key);
		if (!at) {
			// Keys already translated go too. Ordering by p.age then p.name with only p.age
			// projected leaves no order at all, not an order by p.age.
			keys.clear();
			break;
		}
		keys.push_back(outer_sort_key(rows, *at, key));
	}
	std::vector<nb::object> outer_filters;
	if (!keys.empty()) {
		// The limit is None because the inner query has already cut the rows; this filter carries
		// just the order.
		outer_filters.push_back(new_top(nb::none(), keys, top.top_kind));
	}
	nb::object outer = new_query(nb::cast<Query &>(query).model, outer_filters);
	nb::setattr(outer, "projections", list_of({new_distinct(rows.outer_items)}));
	// The outer query reads the synthetic concept, whose SQL is found in these CTEs.
	nb::setattr(outer, "_graph_ctes", rows.rows.graph_ctes);
	nb::setattr(outer, "_topk_distinct_rewritten", nb::bool_(true));
	return outer;
}

void bind_topk_distinct_split(nb::module_ &) {
	nb::module_ m = submodule("kelvo_duckdb.query_topk_distinct_split");
	// None is let through the binding so that query_of answers it with its own TypeError.
	m.def("split_topk_distinct_query", &split_topk_distinct_query, "query"_a.none());
	m.def("_same_property", &same_property, "a"_a.none(), "b"_a.none());
}

} // namespace kelvo
