#pragma once
#include "kelvo/common/core/python.hpp"

namespace kelvo {

// kelvo_duckdb.recommendation_engine: the report behind Query.recommend_views and the join-graph
// functions it is built from. Needs the schema and the query objects bound before it.
void bind_recommend(nb::module_ &root);

} // namespace kelvo
