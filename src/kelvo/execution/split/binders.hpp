#pragma once
// The binders of the split area, called by bind_split in this order.
#include "kelvo/common/core/python.hpp"

namespace kelvo {

void bind_aggregate_split(nb::module_ &root);             // kelvo_duckdb.query_aggregate_split
void bind_topk_aggregate_split(nb::module_ &root);        // kelvo_duckdb.query_topk_aggregate_split
void bind_topk_distinct_split(nb::module_ &root);         // kelvo_duckdb.query_topk_distinct_split
void bind_independent_aggregate_split(nb::module_ &root); // kelvo_duckdb.query_independent_aggregate_split
void bind_topk_distinct_limit_split(nb::module_ &root);   // kelvo_duckdb.query_topk_distinct_limit_split

} // namespace kelvo
