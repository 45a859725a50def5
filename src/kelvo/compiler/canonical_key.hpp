#pragma once
// The plan-cache key of a query and the canonical names of its path traversals.
#include "kelvo/core/python.hpp"

#include <vector>

namespace kelvo {

// The concept references, set operations and (when asked) traversals reachable from `obj`, each
// once, in depth-first order of first encounter; never inside declarations, models or traversals.
void walk_query_objects(nb::handle obj, std::vector<nb::object> &refs, std::vector<nb::object> &unions,
                        std::vector<nb::object> *traversals);

// "c\0" + the node text written under canonical aliases (+ "\0" + each set-operation signature),
// or "r\0" + the plain node text. The caller's alias objects are put back on every exit.
nb::object canonical_plan_cache_key(nb::handle query, nb::handle serialize_query);

// Gives every traversal of the query a name no other traversal of it holds; the names stay.
void canonicalize_traversal_vars(nb::handle query);

} // namespace kelvo
