#pragma once
// What a model's concept registry holds, kept from one declaration to the next: which concepts
// lie below which through their parents, and which concepts hold members linking to which
// concept names. Each declaration asks both, and a walk over every concept (and every member)
// each time would make a declaration cost more the more came before it.
#include "kelvo/core/python.hpp"

#include <optional>
#include <set>
#include <string>

namespace kelvo {

struct Concept;

// A change no watched dict reports, after which the index starts again from its registry: a
// concept's name, parents list or member table set anew, a member's link target or kind set.
void note_declaration_change();

// Every concept with a path up its parents to `cpt` or to a concept of its name, in registry order,
// `cpt` itself left out; nullopt when `concepts` (a registry) cannot be indexed.
std::optional<nb::list> indexed_descendants(nb::handle cpt, const Concept &own, nb::handle concepts);

// The concepts of `concepts`, in registry order, that may hold a member linking concepts whose
// target is named in `targets`, or a member of a kind the index cannot read; no other concept
// holds such a member. nullopt when the registry cannot be indexed.
std::optional<nb::list> link_holders(nb::handle concepts, const std::set<std::string> &targets);

} // namespace kelvo
