// kelvo_duckdb.query_topk_distinct_limit_split: top_distinct(k, ...) and bottom_distinct(k, ...),
// the k highest (or lowest) distinct values. The inner query removes the duplicates, without the
// filter; the outer query orders and cuts the distinct rows of its synthetic concept.
#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/submodules.hpp"
#include "kelvo/compile/trees/readers.hpp"
#include "kelvo/execution/split/binders.hpp"
#include "kelvo/execution/split/query_topk_distinct_split.hpp"
#include "kelvo/execution/split/split_support.hpp"
#include "kelvo/execution/split/splits.hpp"
#include "kelvo/language/query/query_objects.hpp"
#include "kelvo/language/std/window_nodes.hpp"

namespace kelvo {

namespace {

constexpr const char *kModule = "kelvo_duckdb.query_topk_distinct_limit_split";

const char *translated_kind(nb::handle kind) {
	return text_is(kind, "top_distinct") ? "top" : "bottom";
}

nb::object split_topk_distinct_limit_query(nb::handle query) {
	std::optional<DistinctTop> shape =
	    distinct_top_shape(query, "_topk_distinct_limit_rewritten", {"top_distinct", "bottom_distinct"});
	if (!shape) {
		return nb::none();
	}
	auto &top = nb::cast<TopExpression &>(shape->top);
	// The order is the whole point of the filter: a key that is not a distinct item declines.
	std::vector<std::pair<size_t, nb::object>> targets;
	for (const nb::object &key : items_of(top.sort_keys)) {
		std::optional<size_t> at = matching_item(*shape, key);
		if (!at) {
			return nb::none();
		}
		targets.emplace_back(*at, key);
	}
	DistinctRows rows = distinct_rows(query, *shape, "topk_distinct_limit_", "vesk_topk_distinct_limit_col_", false);
	std::vector<nb::object> keys;
	for (auto &[position, key] : targets) {
		keys.push_back(outer_sort_key(rows, position, key));
	}
	nb::object outer_top = new_top(top.limit, keys, nb::str(translated_kind(top.top_kind)));
	nb::object outer = new_query(nb::cast<Query &>(query).model, std::vector<nb::object>{outer_top});
	nb::setattr(outer, "projections", list_of(rows.outer_items));
	nb::setattr(outer, "_graph_ctes", rows.rows.graph_ctes);
	nb::setattr(outer, "_topk_distinct_limit_rewritten", nb::bool_(true));
	return outer;
}

} // namespace

// Called once every split declined: a top or bottom distinct filter left in the query would be
// honoured by nothing, so it is refused with the shape this split takes.
void raise_if_unrewritten_topk_distinct_limit(nb::handle query) {
	nb::object filters = generic_attr_opt(query, "filters");
	if (!filters.is_valid() || filters.is_none()) {
		return;
	}
	for (nb::handle f : filters) {
		if (kind_of(f) != ExprKind::Top) {
			continue;
		}
		nb::object kind = nb::cast<TopExpression &>(f).top_kind;
		if (!text_is(kind, "top_distinct") && !text_is(kind, "bottom_distinct")) {
			continue;
		}
		std::string k = text_of(kind);
		raise_error(PyExc_ValueError,
		            k +
		                "(...) requires select(distinct(...)) with a single, non-aggregate distinct() projection whose "
		                "expressions include every " +
		                k +
		                "(...) sort key, and no other filter referencing a concept not represented in that projection "
		                "or its sort keys -- this query didn't match that shape. See query_topk_distinct_limit_split's "
		                "own docstring for the exact requirements.");
	}
}

void bind_topk_distinct_limit_split(nb::module_ &) {
	nb::module_ m = submodule(kModule);
	m.def("split_topk_distinct_limit_query", &split_topk_distinct_limit_query, "query"_a.none());
	m.def("raise_if_unrewritten_topk_distinct_limit", &raise_if_unrewritten_topk_distinct_limit, "query"_a.none());
	nb::dict kinds;
	kinds["top_distinct"] = "top";
	kinds["bottom_distinct"] = "bottom";
	m.attr("_KIND_TRANSLATION") = kinds;
}

} // namespace kelvo
