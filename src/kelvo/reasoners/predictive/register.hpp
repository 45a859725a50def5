#pragma once
// The feature-flattening modules under kelvo_duckdb.reasoners.predictive, each made and bound by
// its own call: whoever owns that package calls them once, after the schema area is bound.
#include "kelvo/core/python.hpp"

namespace kelvo {

// kelvo_duckdb.reasoners.predictive.predictive_flatten
void register_predictive_flatten();
// kelvo_duckdb.reasoners.predictive.predictive_label_history
void register_predictive_label_history();

} // namespace kelvo
