#pragma once
// The whole-query splits running a query calls, each for the shapes it answers: a split answers
// its shape by other means or declines with None. The distinct-limit split is looked up on its
// module instead (execution/run/query_run.hpp); the multi-reference aggregate split is no step of running a
// query (its module still answers a direct call).
#include "kelvo/common/core/python.hpp"

namespace kelvo {

// An ungrouped top or bottom filter under aggregates: the outer query over the rows it keeps.
nb::object split_topk_aggregate_query(nb::handle query);
// An ungrouped top or bottom filter under one distinct projection: the outer query over its rows.
nb::object split_topk_distinct_query(nb::handle query);
// Two or more ungrouped aggregates, one of them over an embedded query: each run on its own.
nb::object independent_aggregate_split(nb::handle query);
// The same shape as one statement of scalar subqueries, one per aggregate; None for another shape.
nb::object independent_aggregate_statement(nb::handle query);
// ValueError for a top_distinct or bottom_distinct filter that no split took.
void raise_if_unrewritten_topk_distinct_limit(nb::handle query);

} // namespace kelvo
