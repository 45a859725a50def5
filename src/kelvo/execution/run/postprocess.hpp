#pragma once
// kelvo_duckdb.query_postprocess: the rows of a query that ranks or cuts, finished after its
// statement ran; the checks of the per-row case chain.
#include "kelvo/common/core/python.hpp"

namespace kelvo {

// `_needs_python_postprocess`: a rank projection (also under one alias) or a top filter.
bool needs_python_postprocess(nb::handle query);

// `post_process_results`: sorts, cuts each partition to the top filter's limit and strips the
// "__" columns. The statement computed every rank column in its own window; a fetched rank value
// is kept, and a rank column the rows lack is numbered here.
nb::object post_process_results(nb::handle query, nb::handle records);

// `post_process_results` on a frame fetched straight from the database: the same sorting, cut and
// stripping, done by the frame's own operations, the result's index renumbered when rows moved.
// Without `internal_columns` the frame is known to hold none to strip.
nb::object post_process_frame(nb::handle query, nb::handle frame, bool internal_columns = true);

// Drops the frame's columns whose names begin with "__"; the frame itself when it has none.
nb::object drop_internal_columns(nb::handle frame);

// The frame's rows as `to_dict()` gives them: the values of
// `frame.convert_dtypes().to_dict(orient="records")`, read a column at a time.
nb::object records_of(nb::handle frame);

} // namespace kelvo
