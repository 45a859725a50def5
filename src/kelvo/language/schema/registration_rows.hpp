#pragma once
// The rows that tell the engine about a model, built from the typed schema objects. Declaring
// and the rebuild both take their rows from here, so the two send the same row for the same
// object; the texts inside a row come from the engine's own writers (join_names beside the
// reader of key and parent lists, format_mapping beside parse_mapping).
//
// Where the two paths differ, and why:
// - Declaring registers a member on the concept being synchronized: the declaring concept, each
//   subtype declared after it (its declaration synchronizes what it inherits), and, for plain
//   members, value bridges and a property's foreign key, the subtypes that already exist. A link
//   held in a bridge table or in a relationship's foreign key reaches a subtype that already
//   existed as a member only, without storage or a row of its own; the engine reads it through
//   the ancestor that registered it. The rebuild registers every member, inherited ones
//   included, on every concept that holds it.
// - Unary flags, a relationship's own members and algebraic properties, synthetic marks and
//   views are registered by the rebuild only: declaring queues nothing for them and marks the
//   schema dirty, so the rebuild runs before anything compiles.
// - A concept backed by a query is registered directly, with a row of its own (cte_concept_row),
//   by register_cte_concept.
#include "kelvo/common/core/python.hpp"
#include "kelvo/database/catalog/registration_row.hpp"

#include <optional>
#include <string>
#include <vector>

namespace kelvo {

struct Relationship;

// vesk_register_concept(name, table, key columns, parent names) of a Concept (TypeError for
// anything else). `identity` is the concept's identity scheme when the caller has it already.
RegistrationRow concept_row(nb::handle cpt);
RegistrationRow concept_row(nb::handle cpt, nb::handle identity);
// vesk_mark_concept_synthetic, for a concept backed by a query; nothing for any other.
std::optional<RegistrationRow> synthetic_mark_row(nb::handle cpt);
// A concept that lives for one query: no identity of its own ("id") and no parents.
RegistrationRow cte_concept_row(nb::handle name, nb::handle table);
RegistrationRow synthetic_mark_row_of(nb::handle name);

// vesk_register_property. `owner` is the concept's name, or the name of the relationship a member
// was declared on; a column of None means the member's own name; `required`: the member is
// declared required, so its column is NOT NULL, which lets the compiler leave out tests for NULL.
RegistrationRow property_row(nb::handle owner, nb::handle member_name, nb::handle column, bool required);
// vesk_register_relationship of a value bridge: no target, the "JV:" mapping.
RegistrationRow value_bridge_row(const std::string &concept_name, nb::handle member_name, const std::string &mapping);
// vesk_register_relationship of a link (a Property or a Relationship between concepts) of the
// concept `concept_name`, stored by `storage`: its ForeignKey, the JoinTable that holds this
// concept's rows, or nothing (None) when its storage is not settled. Nothing when there is no
// text to send: no storage and no column.
std::optional<RegistrationRow> link_row(const std::string &concept_name, nb::handle member_name, nb::handle member,
                                        nb::handle storage);
// vesk_register_relationship_property, keyed by the member's name: its own members' names, then
// its algebraic properties.
void relationship_property_rows(nb::handle member_name, Relationship &r, RegistrationRows &out);
// vesk_register_fk of a column that refers to the entities of `parent` (a Concept).
RegistrationRow foreign_key_row(const std::string &child_table, const std::string &child_column, nb::handle parent);
RegistrationRow view_row(nb::handle name, nb::handle sql);
RegistrationRow constraint_row(nb::handle name, nb::handle sql);

// What the rebuild registers for the member `name` of the concept `concept_name`: its value
// bridge, its property, or its link and the link's relationship properties; nothing for a link
// whose target is not declared yet. A bridge is settled for the concept first: qualification is
// derived from the model as it is now, and a resolved copy replaces the member's own entries for
// this concept. TypeError for a value that is not a Property or a Relationship.
RegistrationRows member_rows(nb::handle model, const std::string &concept_name, nb::handle name, nb::handle member);

// Registers a concept backed by a query (no table of its own) with the engine at once, with the
// given members by their column names.
void register_cte_concept(nb::handle model, nb::handle concept_obj, nb::handle properties);

// A new concept `name` over a query's rows, one member per column under the column's own name:
// no table, no DDL, registered at once, and the model's schema-dirty flag left as it was, so the
// next compile does not rebuild the catalog for a concept that lives for its queries.
nb::object declare_cte_concept(nb::handle model, nb::handle name, const std::vector<nb::object> &columns);

} // namespace kelvo
