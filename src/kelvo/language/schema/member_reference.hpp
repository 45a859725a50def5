#pragma once
// Member references as the schema makes them behave. The node (PropertyReference) and its fields
// belong to the expression layer (language/expr/property_reference.hpp); navigation, the attribute-read
// rule, the call forms, `ref` and the path-pattern builders read member declarations and the
// concepts around them, so they live here and join the class when the schema binds.
#include "kelvo/common/core/python.hpp"

namespace kelvo {

// The call forms: `ref(*args)` sorted by arity, member kind and argument kinds.
nb::object call_property_reference(nb::handle self, nb::args args);

// An endpoint written as a navigation (`s.base`) becomes a concept reference under a derived alias;
// the first two positions only. The caller's `args` itself when nothing applies or a navigation
// cannot be resolved.
nb::object resolve_navigated_endpoints(nb::handle rel, nb::handle args);

// A call of a member on a target caches the target on the reference (`active_target`) and on the
// concept reference it hangs off (`_traversed_targets`); a fact or rule head made of the call
// clears both, so a later expression over the same member does not reuse that target.
void reset_traversal_cache(nb::handle prop_ref);

// Installs the schema's answers to the expression layer (language/expr/schema_hooks.hpp) and gives the
// PropertyReference class its behaviour. Needs the expression area bound before it.
void bind_member_references(nb::module_ &root);

} // namespace kelvo
