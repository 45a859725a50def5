#pragma once
// A rule's body as the SQL of an incremental view: its head's aliases and keys, the body compiled,
// a self-reference redirected to the view, and the base relations the rules read.
#include "kelvo/common/core/python.hpp"

#include <initializer_list>
#include <optional>
#include <string>

namespace kelvo::fivm_bridge {

nb::tuple rule_head_aliases(nb::handle rule);
std::string first_key(nb::handle concept_obj);
nb::object pk_property(nb::handle concept_ref);
// The SQL of a rule body's filters selecting the first key of each concept reference, compiled as
// every query of the model is.
std::string body_keys_sql(nb::handle query, std::initializer_list<nb::handle> refs);
std::string compile_rule_body_sql(nb::handle rule);
// Every quoted occurrence of the table outside literals and comments becomes the view.
std::string redirect_self_reference(const std::string &sql, const std::string &table, const std::string &view);
nb::object referenced_base_relations(nb::handle rules, nb::handle exclude);

} // namespace kelvo::fivm_bridge
