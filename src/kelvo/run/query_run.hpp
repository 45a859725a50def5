#pragma once
// The running half of kelvo_duckdb.query, shared with the set operations.
//
// Replacement points (looked up at each call: the compiler driver, the rewrites, the splits, the
// rule engine, the definitions and the recommendations arrive as modules of their own)
//   kelvo_duckdb.compiler.main.compile_query / _asserted_key_compile_count
//   kelvo_duckdb.compiler.alias_canon.canonical_plan_cache_key
//   kelvo_duckdb.compiler.traversal_canon.canonicalize_traversal_vars
//   kelvo_duckdb.compiler.ast_clone.clone_query
//   kelvo_duckdb.compiler.utils.get_projection_columns
//   kelvo_duckdb.compiler.ast_serializer_query.serialize_query
//   kelvo_duckdb.compiler.query_prepasses: the five rewrites of a compile's copy
//   kelvo_duckdb.compiler.catalog_sync.sync_catalog_to_cpp
//   kelvo_duckdb.query_aggregate_split, query_topk_aggregate_split, query_topk_distinct_split,
//   query_independent_aggregate_split, query_topk_distinct_limit_split: the whole-query splits
//   kelvo_duckdb.compiler.datalog_compiler.evaluate_datalog_rules / DatalogRule
//   kelvo_duckdb.query_define.run_raw_define, kelvo_duckdb.recommendation_engine.recommend
#include "kelvo/core/python.hpp"

namespace kelvo {

// The rows of `exec_sql` (JSON text) post-processed for `query`; an empty result has the columns
// of the query's projections.
nb::object post_processed_frame(nb::handle query, nb::handle model, nb::handle sql, bool projection_columns_when_empty,
                                nb::handle text = nb::handle());

// compiler.main.compile_query(query[, for_sql_text=True]).
nb::object compile_query(nb::handle query, bool for_sql_text);

} // namespace kelvo
