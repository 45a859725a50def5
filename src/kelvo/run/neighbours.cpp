// The least of what running a query calls in subsystems built later, in the modules where each
// will live; their own work replaces these: the refusal of a top or bottom distinct filter no split
// took, in the module of the split that takes the others.
#include "kelvo/core/errors.hpp"
#include "kelvo/core/interp.hpp"
#include "kelvo/core/submodules.hpp"
#include "kelvo/run/binders.hpp"
#include "kelvo/run/late_bound.hpp"
#include "kelvo/std/window_nodes.hpp"

#include <string>

namespace kelvo {

namespace {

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
	submodule("kelvo_duckdb.query_topk_distinct_limit_split")
	    .def("raise_if_unrewritten_topk_distinct_limit", &raise_if_unrewritten_topk_distinct_limit, "query"_a.none());
}

} // namespace kelvo
