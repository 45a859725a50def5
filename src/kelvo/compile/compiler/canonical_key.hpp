#pragma once
// The plan-cache key of a query and the canonical names of its path traversals.
#include "kelvo/common/core/python.hpp"

#include <functional>
#include <vector>

namespace kelvo {

// The concept references, set operations and (when asked) traversals reachable from `obj`, each
// once, in depth-first order of first encounter; never inside declarations, models or traversals.
void walk_query_objects(nb::handle obj, std::vector<nb::object> &refs, std::vector<nb::object> &unions,
                        std::vector<nb::object> *traversals);

// Every object the walk touched, in order: the nodes, lists and dicts with their entries, the
// leaves, the declarations by identity, and each node's flags. While these very objects stand in
// this order (held, so no address is reused), the query writes the same node text; `complete` is
// false when the walk met something whose state it does not read (a path walk, a frame, an
// object of another library, a parameter).
struct Fingerprint {
	std::vector<PyObject *> objects;
	bool complete = true;
};

// What one walk of a query finds: everything the key and the traversal names read, whether a
// Parameter stands anywhere in it (a top-k's limit, an embedded query's filter included), and its
// fingerprint.
struct QueryObjects {
	std::vector<nb::object> refs, unions, traversals;
	bool has_parameter = false;
	Fingerprint fingerprint;
};
QueryObjects walk_query(nb::handle query);

// The text a key is written from: a query's or a set operation's node text in some form.
using TextOf = std::function<nb::object(nb::handle)>;

// "c\0" + the text written under canonical aliases (+ "\0" + each set-operation signature), or
// "r\0" + the plain text. The caller's alias objects are put back on every exit. `found` is the
// query's walk.
nb::object plan_cache_key(nb::handle query, const QueryObjects &found, const TextOf &text_of);
// The same, walking the query itself and writing through the Python serializer given.
nb::object canonical_plan_cache_key(nb::handle query, nb::handle serialize_query);

// Gives every traversal of the walk a name no other traversal of it holds; the names stay.
// Whether any was renamed (a renamed traversal may hold other objects than the walk saw).
bool canonicalize_traversals(const QueryObjects &found);
void canonicalize_traversal_vars(nb::handle query);

} // namespace kelvo
