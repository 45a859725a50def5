#pragma once
// The reference walk of the problem text, which the compiler module also offers on its own.
#include "kelvo/common/core/python.hpp"

namespace kelvo {

// The concept name behind a concept or a reference; None for anything else.
nb::object concept_type_name(nb::handle node);
// ValueError when `alias` already stands for a node of another concept in `refs`.
void check_alias_collision(nb::handle alias, nb::handle node, nb::handle refs);
// Fills `refs` (alias to node) from `node`; `visited`, a set of node identities, or None.
void collect_concept_references(nb::handle node, nb::handle refs, nb::handle visited);

} // namespace kelvo
