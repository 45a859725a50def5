#pragma once
// What registration does to its copies of a rule before they are written as node text: the
// traversal state member traversals leave on concept references, look-up conditions of head
// references moved into the body, and value variables the body binds replaced by what they are
// bound to. Each walk has its own order of fields; concepts and concept references are leaves.
#include "kelvo/common/core/python.hpp"

namespace kelvo {

// Empties the traversal caches of the concept references a body reaches.
void clear_traversed_targets_only(nb::handle node);
// Drops the traversal path of each concept reference a consequence reaches, and empties its cache.
void clean_query_concept_references(nb::handle node);
// Appends one equality filter to `body_filters` for each look-up condition of a head reference,
// and leaves the reference without conditions.
void hoist_consequence_lookups(nb::handle node, nb::handle body_filters);
// Replaces each value variable the body of `q` binds, in its filters and in `consequences`; the
// consequence list to use from then on.
nb::object unify_rule_primitives(nb::handle q, nb::handle consequences);

} // namespace kelvo
