#pragma once
// kelvo_duckdb.optimizer.partition and kelvo_duckdb.optimizer.inverse (beginnings): the two filter
// passes the query serializer runs before it analyses a query. Both are identity passes for now;
// the optimizer issue gives them their rewrites. Neither changes the lists it is given.
#include "kelvo/core/python.hpp"

#include <utility>

namespace kelvo {

// (filters, contradiction flag): partition-key conditions inferred from the filters and the model's
// requirements would be appended to a copy of the list.
std::pair<nb::list, bool> optimize_semantic_partitioning(nb::handle filters, nb::handle projections, nb::handle model);

// (filters, projections): a traversal made redundant by its functional inverse would be dropped.
std::pair<nb::list, nb::list> optimize_inverse_relationships(nb::handle filters, nb::handle projections);

} // namespace kelvo
