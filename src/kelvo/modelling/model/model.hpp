#pragma once
// kelvo_duckdb.model: the Model, the database context every declaration and query hangs on. Its
// fields are in kelvo/common/state/model_state.hpp; this is what the class itself adds to them.
//
// Replacement points
//   kelvo_duckdb.catalog_batch.drain
//     assigning `con` drains queued registrations through whatever that module holds then.
#include "kelvo/common/state/model_state.hpp"

namespace kelvo {

// Model.Concept: the model's concept of that name, declared over its table on first use.
nb::object concept_get_or_create(nb::handle self, nb::handle name, nb::handle table_name, nb::handle identify_by,
                                 nb::handle extends, nb::handle identity_includes_type, nb::handle partition_by,
                                 nb::handle partitions, nb::handle sync);

} // namespace kelvo
