#pragma once
// kelvo_duckdb.model: the Model, the database context every declaration and query hangs on. Its
// fields are in kelvo/state/model_state.hpp; this is what the class itself adds to them.
//
// Replacement points
//   kelvo_duckdb.catalog_batch.drain
//     assigning `con` drains queued registrations through whatever that module holds then.
#include "kelvo/state/model_state.hpp"
