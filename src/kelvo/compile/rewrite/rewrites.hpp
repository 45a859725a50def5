#pragma once
// The tree rewrites of a query's private clone, each changing the clone in place; the query
// pipeline runs them in the order they stand here. A set operation is rewritten member by member.
#include "kelvo/common/core/python.hpp"

namespace kelvo {

// A query standing in a filter list gives its own filters to the list.
void inline_nested_queries(nb::handle query);
// An existence test standing in two places of the query (two aggregates' filters, say) gets
// variables of its own in each, unless the places are one aggregate read twice.
void separate_repeated_existence_tests(nb::handle query);
// A threshold on a per-group aggregate, in a query that selects whole-result aggregates only,
// becomes a membership of the key in the groups that pass.
void rewrite_where_only_per_aggregate_filters_as_semijoin(nb::handle query);
// Value variables bound by the filters give way to the column or value they are bound to.
void unify_primitives(nb::handle query);
// A query with an aggregate projection groups by its other projections, unless it has a grouping.
void auto_inject_group_keys(nb::handle query);
// Embedded set operations and queries become concepts over CTEs of their SQL.
void extract_union_ctes(nb::handle query);
// The alias of an embedded query's concept, one per model, `namespace_` and canonical key, so the
// same query gives the same concept; None without a text alias or when the key cannot be taken.
nb::object stable_cte_alias(nb::handle model, nb::handle sub_query, nb::handle namespace_);

} // namespace kelvo
