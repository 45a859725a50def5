#pragma once
#include "kelvo/common/core/python.hpp"

namespace kelvo {

// Running queries: kelvo_duckdb.query's execution (to_df and to_sql over the query pipeline, the
// set-operation filters, the GROUP BY hints, pivot, define and require), query_postprocess,
// union_query and the requirements. Needs the query objects, the window nodes and the compiler
// helpers bound before it.
void bind_run(nb::module_ &root);

} // namespace kelvo
