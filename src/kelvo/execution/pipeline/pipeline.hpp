#pragma once
// The query pipeline: the one road from a query to its SQL and its rows, for to_df(),
// to_df(params=...), to_sql() and every caller of compile_query. A query's tree is built once per
// plan and every road reads the SQL the engine compiled from it, so the roads give the same rows.
//
// Before the stages, the settling (settle_before_read): the model's requirements checked and its
// rules evaluated, only for a model with any of either. The stages, in order:
//   1. walk      one walk of the caller's query: its traversals get their canonical names, and the
//                objects the key reads are found, a Parameter among them (walk_query)
//   2. key       the canonical plan-cache key, written with each long list as its digest
//   3. look-up   the model's plan cache, emptied first when the model is not clean; a hit restores
//                the query's flags from the entry and ends the pipeline with the entry's SQL
//   4. tree      (a miss) the query cloned, the rewrites of rewrites.hpp run on the clone, the
//                post-processing-only projections stripped for SQL text, the engine's catalog
//                brought in step, the node text written
//   5. compile   to_df() without parameters: the compiled-query table runs the node text and the
//                engine hands back the SQL it ran; every other road: vesk_compile_ast and the text
//                fix-ups, markers becoming $name parameters
//   6. record    the SQL under the key, unless the compile may have rested on an asserted key
//   7. run       a frame road runs the SQL on the caller's connection; a hit, on the raw connection
//                when the proxy's statement path has nothing to do for a read
//
// Replacement points (looked up at each miss: tests replace them to see the work a miss does)
//   kelvo_duckdb.compiler.ast_clone.clone_query
//   kelvo_duckdb.compiler.catalog_sync.sync_catalog_to_cpp
#include "kelvo/common/core/python.hpp"
#include "kelvo/compile/compiler/canonical_key.hpp"

namespace kelvo {

// What a query's own lists show, read once: which stages before the pipeline have anything to do.
struct QueryShape {
	bool set_operation_filter = false; // a set operation among the filters: the fan-out
	bool top_filter = false;           // a top-k, limit or ordering among the filters
	bool distinct_top = false;         // a top_distinct or bottom_distinct among them
	bool distinct_projection = false;  // one projection, a distinct one
	bool aggregate_projection = false; // an aggregate or a window under some projection
	int aggregate_items = 0;           // projections (or items of a lone distinct) that are aggregates
	bool rank_projection = false;      // a rank among the projections, also under an alias
};
QueryShape shape_of(nb::handle query);

// The model's requirements checked and its rules evaluated before `query` reads, when the model
// has any; a failed rule evaluation is raised (or warned of) as the model's setting says.
void settle_before_read(nb::handle query, nb::handle model);

// Stage 1 of a query that runs.
QueryObjects prepare_walk(nb::handle query);

// Drops the keys kept for live queries (at interpreter exit: they hold the queries' objects).
void forget_kept_keys();

// What a failed statement of the query is raised as (the run area's GROUP BY hint).
using StatementFailure = void (*)(nb::handle query, nb::python_error &caught);

// The rows of a query as fetched, before the frame's post-processing, and whether a column may be
// internal (named with a leading "__"): the SQL names every column with AS, so one whose text
// holds no `AS "__` has none.
struct FetchedFrame {
	nb::object frame;
	bool internal_columns = true;
};

// `params` is null for to_df() without parameters, else the mapping handed to the database (an
// empty one included).
FetchedFrame query_frame(nb::handle query, const QueryObjects &walk, nb::handle params, StatementFailure failed);

// The final SQL text of a query or set operation: with `for_sql_text`, without the projections
// named as post-processing-only columns (__sort_key_<n>, __group_key_<n>) that hold no aggregate.
nb::object compile_query(nb::handle query, bool for_sql_text);

// compile_query as `kelvo_duckdb.compiler` holds it now (a replacement point): the function above,
// called direct, unless a caller replaced it there.
nb::object compile_query_unless_replaced(nb::handle query);

// The read of the engine's asserted-key counter: None when it cannot be established.
nb::object asserted_key_compile_count(nb::handle model);

} // namespace kelvo
