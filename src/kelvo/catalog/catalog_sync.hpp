#pragma once
#include "kelvo/core/python.hpp"

namespace kelvo {

// Registers a concept backed by a query (no table of its own) with the engine at once, with the
// given members by their column names.
void register_cte_concept(nb::handle model, nb::handle concept_obj, nb::handle properties);

} // namespace kelvo
