#pragma once
#include "kelvo/common/core/python.hpp"

namespace kelvo {

// (table, source column, target column) of the edges of a relation; the target column is None for
// a relation that has none. `concept_name` picks a subtype's own bridge.
nb::object resolve_edge_fields(nb::handle relation, nb::handle model, nb::handle concept_name);

} // namespace kelvo
