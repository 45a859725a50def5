// The least of what running a query calls in subsystems built later, in the modules where each
// will live; their own work replaces these. Every whole-query split declines.
#include "kelvo/core/errors.hpp"
#include "kelvo/core/interp.hpp"
#include "kelvo/core/submodules.hpp"
#include "kelvo/run/binders.hpp"
#include "kelvo/run/late_bound.hpp"
#include "kelvo/std/window_nodes.hpp"

#include <string>

namespace kelvo {

namespace {

nb::object declines(nb::handle) {
	return nb::none();
}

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

} // namespace

void bind_run_neighbours(nb::module_ &) {
	submodule("kelvo_duckdb.query_aggregate_split")
	    .def(
	        "split_multi_ref_aggregate_query", [](nb::handle, nb::handle) { return nb::none(); }, "query"_a.none(),
	        "params"_a.none() = nb::none());
	submodule("kelvo_duckdb.query_topk_aggregate_split").def("split_topk_aggregate_query", &declines, "query"_a.none());
	submodule("kelvo_duckdb.query_topk_distinct_split").def("split_topk_distinct_query", &declines, "query"_a.none());
	submodule("kelvo_duckdb.query_independent_aggregate_split")
	    .def("split_independent_scalar_aggregates", &declines, "query"_a.none());
	nb::module_ limit = submodule("kelvo_duckdb.query_topk_distinct_limit_split");
	limit.def("split_topk_distinct_limit_query", &declines, "query"_a.none());
	limit.def("raise_if_unrewritten_topk_distinct_limit", &raise_if_unrewritten_topk_distinct_limit, "query"_a.none());
}

} // namespace kelvo
