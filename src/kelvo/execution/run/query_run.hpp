#pragma once
// The running half of kelvo_duckdb.query. The other splits, the recommendations and the settling
// before a read are called through their headers (execution/split/splits.hpp, execution/recommend/report.hpp,
// execution/pipeline/pipeline.hpp).
//
// Replacement points (looked up at each call: tests replace them to see what a query tries, or
// stand in for the rule class)
//   kelvo_duckdb.query_topk_distinct_limit_split.split_topk_distinct_limit_query
//     one of the whole-query splits, looked up only for a query of the shape it answers
//   kelvo_duckdb.compiler.datalog_compiler.DatalogRule
