#pragma once
// The identities a query binds to literals: `x.id == 5`, in either operand order, as a filter or
// a conjunct of one at any depth; nothing under a disjunction, a negation or another operator.
#include "kelvo/common/core/python.hpp"

#include <utility>
#include <vector>

namespace kelvo {

// (owner, literal) of each binding, in filter order: the owner is the concept reference (or the
// concept) the `id` member hangs off.
std::vector<std::pair<nb::object, nb::object>> bound_identities(nb::handle query);

// Concept name to the set of literals bound to its identity; literals numerically equal are one.
nb::dict detect_bound_constants(nb::handle query);

} // namespace kelvo
