#pragma once
// The binders of the path-pattern area, called by bind_paths in this order.
#include "kelvo/common/core/python.hpp"

namespace kelvo {

void bind_path_patterns(nb::module_ &root); // kelvo_duckdb.rpq, then kelvo_duckdb.path
void bind_path_walks(nb::module_ &root);    // walk variables, path-query results, accessors
void bind_rpq_queries(nb::module_ &root);   // selectors, restrictors, RpqQuery

} // namespace kelvo
