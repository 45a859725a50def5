#pragma once
// What the bridge reads of a model: its rules and the relations they define and read, a rule's
// consequence and the relationship call at its head, concepts and their keys, and the names of
// the views the bridge keeps.
#include "kelvo/common/core/python.hpp"
#include "kelvo/language/expr/nodes.hpp"
#include "kelvo/language/query/query_objects.hpp"
#include "kelvo/language/schema/relationship.hpp"

#include <initializer_list>
#include <optional>
#include <string>

namespace kelvo::fivm_bridge {

inline constexpr const char *kFivmBridgeModule = "kelvo_duckdb.compiler.datalog_fivm_bridge";
inline constexpr const char *kPrefix = "__fivm__";

std::string fivm_view_name(const std::string &table);
std::string fivm_property_view_name(const std::string &concept_table, const std::string &prop);
// A write through the model's connection; what is read goes through fetch_all_on_model, which holds
// the statement lock across the statement and its fetch.
void execute(nb::handle model, const std::string &sql, nb::handle params = nb::handle());
JoinTable *join_table_of(nb::handle member);
bool is_bridge_relationship(nb::handle member);
nb::object rules_of(nb::handle model);
// The defining rules of each relation, as compute_sccs gives them.
nb::dict defining_rules(nb::handle model);
nb::list defining_of(nb::dict &defining, nb::handle relation);
bool reads(nb::handle rule, nb::handle relation);
nb::object first_consequence(nb::handle rule);
bool is_relationship_call(nb::handle h);
// The typed reads of the rule heads, members, concepts and queries the bridge walks: each refuses
// what is not of its kind with a TypeError naming what it needed.
[[noreturn]] void not_a(const char *what, nb::handle h);
PropertyReferenceCall &relationship_call(nb::handle head);
// The value a rule's head writes: the call's target.
nb::object consequence_target(nb::handle head);
// The concept reference a relationship call is made on.
nb::object call_concept_ref(const PropertyReferenceCall &call);
nb::object referenced_concept(nb::handle concept_ref);
// A concept's own identity keys (name to type), or None.
nb::object identity_keys(nb::handle concept_obj);
nb::object concept_named(nb::handle model, nb::handle name);
// A member's source concept name and target type, a property's or a relationship's.
nb::object source_concept_name(nb::handle member);
nb::object member_target_type(nb::handle member);
Query &query_of(nb::handle query);
// A new query over the rule body's model and filters, for the caller to project.
nb::object projected_copy(nb::handle query);

} // namespace kelvo::fivm_bridge
