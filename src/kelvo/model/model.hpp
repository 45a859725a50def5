#pragma once
// kelvo_duckdb.model: the Model, the database context every declaration and query hangs on. Its
// fields are in kelvo/state/model_state.hpp; this is what the class itself adds to them.
//
// Replacement points
//   kelvo_duckdb.catalog_batch.drain
//     assigning `con` drains queued registrations through whatever that module holds then.
#include "kelvo/state/model_state.hpp"

namespace kelvo {

// The `datalog_dirty` setter: true outside a rule_only_change() block also marks the data under
// the rules as changed.
void set_datalog_dirty(Model &m, bool value);

} // namespace kelvo
