#pragma once
// What walkers read of a member declaration, whatever it is.
//
// Replacement points: the expression and foreign-key tests stand classes of
// their own in for Property, Relationship and JoinTable (modules of those names put into
// sys.modules, or plain objects carrying the same attribute names). Readers outside this area
// that must accept them read through these functions: our declarations answer from their typed
// fields, anything else by attribute, an absent attribute counting as it always has (false,
// None, no roles). Code of this area reads the typed fields directly.
#include "kelvo/common/core/python.hpp"
#include "kelvo/language/expr/schema_hooks.hpp"

#include <optional>
#include <string>

namespace kelvo {

// A member declaration (a relationship): ours, or an instance of the class the schema module
// holds now.
bool is_declaration_like(nb::handle h);
bool is_relationship_like(nb::handle h);

bool member_links_concepts(nb::handle decl);      // is_concept_to_concept
bool member_is_primitive_valued(nb::handle decl); // is_primitive_valued
bool member_is_union_typed(nb::handle decl);      // _is_union_typed
// Whether a foreign-key mapping's column sits on the declaring concept's table (`fk_on_source`);
// a Property's always does, and so does a stand-in's that does not say.
bool member_fk_on_source(nb::handle decl);
std::optional<std::string> member_target_concept_name(nb::handle decl);
nb::object member_target_type(nb::handle decl); // None when unset
// A value beside the endpoints: a target type or (relationships) a value type.
bool member_carries_value(nb::handle decl);
// The name as its object holds it; `fallback` when there is none.
nb::object member_name(nb::handle decl, nb::handle fallback);
// The index roles as (type name, role) pairs; a new list, empty when there are none.
nb::list member_index_roles(nb::handle decl);
// A relationship's own members (its `properties`); None when it has none.
nb::object member_own_properties(nb::handle decl);
// The name of the member's target type: a type's `name` (ours typed, a stand-in's attribute), or
// the target type itself when it is text; nullopt when it has neither.
std::optional<ValueTypeName> member_value_type_name(nb::handle decl);

// A single-valued member: a Property, ours or the class the property module holds now.
bool member_is_single_valued(nb::handle decl);
// The name as text; empty when there is none.
std::string member_name_text(nb::handle decl);
// The member's own column (`column_name`); nullopt when it names none or an empty one.
std::optional<std::string> member_column_name(nb::handle decl);
std::optional<std::string> member_source_concept_name(nb::handle decl);
// Where the member's rows for the concept named `concept_name` live: a relationship's bridge for
// that concept of its hierarchy (`bridge_for`), a property's `mapped_to`; None when unmapped.
nb::object member_mapping(nb::handle decl, const std::string &concept_name);
// The number of concept roles of the reading (`concepts_and_roles`).
size_t member_arity(nb::handle decl);
// A weighted link's value type text, and the column that holds its value ("value" when unnamed).
std::optional<std::string> member_value_type(nb::handle decl);
std::string member_value_column(nb::handle decl);
// The concept names a union-typed target admits (`_union_members`); empty when it names none.
nb::list member_union_members(nb::handle decl);

} // namespace kelvo
