#pragma once
// The running half of kelvo_duckdb.query, shared with the set operations.
//
// Replacement points (looked up at each call: the splits, the definitions and the
// recommendations arrive as modules of their own)
//   kelvo_duckdb.query_aggregate_split, query_topk_aggregate_split, query_topk_distinct_split,
//   query_independent_aggregate_split, query_topk_distinct_limit_split: the whole-query splits,
//   each looked up only for a query of the shape it answers
//   kelvo_duckdb.compiler.datalog_compiler.DatalogRule
//   kelvo_duckdb.query_define.run_raw_define, kelvo_duckdb.recommendation_engine.recommend
#include "kelvo/core/python.hpp"
