#pragma once
// What the pipeline reads of a query's own lists before it builds a tree: the shapes it refuses,
// and the projections that SQL text leaves out.
#include "kelvo/common/core/python.hpp"

namespace kelvo {

// Whether an aggregate or a window node stands anywhere under `node`. Presence is read without
// attribute hooks (a member named `arg` or `left` must not count), and each node is entered once.
bool contains_aggregate_or_window(nb::handle node);

// Refuses, with one message on every road, a top-k, limit or ordering that cuts rows under a
// select list of aggregates alone: the cut would apply to the one aggregated row, or fail to bind.
void refuse_unsupported_shapes(nb::handle query);

struct TopExpression;
// Whether a top node cuts rows: some ordering or partition key of it is a row's value (no
// aggregate), or it has none. One that does not ranks the one aggregated row.
bool top_cuts_rows(TopExpression &top);

// Whether `name` is one of the post-processing-only column names __sort_key_<n>, __group_key_<n>.
bool is_postprocess_only_alias(nb::handle name);
// Whether the query (or a member of the set operation) projects such a column over no aggregate.
bool has_postprocess_only_columns(nb::handle query);
// Leaves those projections out of the query and of each member of a set operation.
void strip_postprocess_only_columns(nb::handle query);

} // namespace kelvo
