#pragma once
// The binders of the rewrite area, called by bind_rewrite in this order.
#include "kelvo/common/core/python.hpp"

namespace kelvo {

void bind_query_prepasses(nb::module_ &root);       // kelvo_duckdb.compiler.query_prepasses
void bind_semijoin(nb::module_ &root);              // kelvo_duckdb.compiler.query_prepasses
void bind_cte_extraction(nb::module_ &root);        // kelvo_duckdb.compiler.query_prepasses
void bind_primitive_unification(nb::module_ &root); // kelvo_duckdb.compiler.primitive_unification
void bind_sql_postprocess(nb::module_ &root);       // kelvo_duckdb.compiler.sql_postprocess

} // namespace kelvo
