#pragma once
// Model.range: integers as a joinable table (kelvo_duckdb.model_data.range_). Bounds that read a
// concept's members make one range per row of that concept, each generated row keyed by the
// identity of the row that produced it; an expression bound is compiled, so this lives above the
// compiler, beside the model.
#include "kelvo/common/core/python.hpp"

namespace kelvo {

// One to three bounds (stop / start, stop / start, stop, step), numbers or expressions over one
// concept's members.
nb::object range_(nb::handle model, nb::args args);

} // namespace kelvo
