// The least of what running a query calls in subsystems built later, in the modules where each
// will live; their own work replaces these. The rewrites still to come change nothing yet,
// every whole-query split declines, and the requirement check only settles the rules.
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

// The alias a structurally identical sub-query claimed first on this model in `namespace_`.
nb::object stable_cte_alias(nb::handle model, nb::handle sub_query, nb::handle namespace_) {
	nb::object alias = attr_or(sub_query, "alias", nb::none());
	if (!nb::isinstance<nb::str>(alias)) {
		return nb::none();
	}
	nb::object signature_of = optional_function("kelvo_duckdb.compiler.alias_canon", "canonical_signature");
	if (!signature_of.is_valid()) {
		return nb::none();
	}
	nb::object signature;
	try {
		signature = signature_of(sub_query);
	} catch (nb::python_error &e) {
		if (!is_ordinary(e)) {
			throw;
		}
		return nb::none();
	}
	if (signature.is_none()) {
		return nb::none();
	}
	nb::object registry = attr_or(model, "_cte_alias_registry", nb::none());
	if (registry.is_none()) {
		registry = nb::dict();
		nb::setattr(model, "_cte_alias_registry", registry);
	}
	nb::str key((text_of(namespace_) + std::string(1, '\0') + text_of(signature)).c_str(),
	            text_of(namespace_).size() + 1 + text_of(signature).size());
	if (!contains(registry, key)) {
		registry[key] = alias;
	}
	return registry[key];
}

} // namespace

void bind_run_neighbours(nb::module_ &) {
	nb::module_ prepasses = submodule("kelvo_duckdb.compiler.query_prepasses");
	for (const char *name : {"rewrite_where_only_per_aggregate_filters_as_semijoin", "extract_union_ctes"}) {
		prepasses.def(name, [](nb::handle) {}, "query"_a.none());
	}
	prepasses.def(
	    "run_unified_prepasses_post_unify", [](nb::handle, nb::handle) {}, "query"_a.none(),
	    "is_union_member"_a.none() = false);
	submodule("kelvo_duckdb.compiler.primitive_unification")
	    .def("unify_primitives", [](nb::handle) {}, "query"_a.none());
	prepasses.def("_stable_cte_alias", &stable_cte_alias, "model"_a.none(), "sub_query"_a.none(), "namespace"_a.none());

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

	nb::module_ requirements = submodule("kelvo_duckdb.model_requirements");
	requirements.def(
	    "check_requirements", [](nb::handle model) { model.attr("flush_and_evaluate")(); }, "model"_a.none());
	requirements.def(
	    "require",
	    [](nb::handle, nb::handle, nb::handle, nb::handle) -> nb::object {
		    raise_error(PyExc_RuntimeError, "vesk: this build cannot register requirements");
	    },
	    "model"_a.none(), "arg1"_a.none(), "arg2"_a.none() = nb::none(), "name"_a.none() = nb::none());
}

} // namespace kelvo
