#pragma once
// The running half of kelvo_duckdb.query, shared with the set operations.
//
// Replacement points (looked up at each call: the splits live in the split area below, which
// tests replace to see which are tried; the definitions and the recommendations arrive as modules
// of their own)
//   kelvo_duckdb.query_aggregate_split.split_multi_ref_aggregate_query
//   kelvo_duckdb.query_topk_aggregate_split.split_topk_aggregate_query
//   kelvo_duckdb.query_topk_distinct_split.split_topk_distinct_query
//   kelvo_duckdb.query_independent_aggregate_split.split_independent_scalar_aggregates
//   kelvo_duckdb.query_topk_distinct_limit_split.split_topk_distinct_limit_query
//     the whole-query splits, each looked up only for a query of the shape it answers
//   kelvo_duckdb.compiler.datalog_compiler.DatalogRule
//   kelvo_duckdb.query_define.run_raw_define, kelvo_duckdb.recommendation_engine.recommend
#include "kelvo/core/python.hpp"

namespace kelvo {

// The model's requirements checked and its rules evaluated before `query` reads, when the model
// has any; a failed rule evaluation is raised (or warned of) as the model's setting says.
void settle_before_read(nb::handle query, nb::handle model);

} // namespace kelvo
