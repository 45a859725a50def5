#pragma once
// Which relations and properties the bridge can keep as incremental views: a Boolean relationship
// its rules define, or a property a weighted semiring's rules define over single-keyed concepts.
#include "kelvo/common/core/python.hpp"

#include <initializer_list>
#include <optional>
#include <string>

namespace kelvo::fivm_bridge {

nb::object weighted_semiring_fivm_name(nb::handle semiring);
nb::object base_rule_filter_literal(nb::handle p, nb::handle base_rule);
// The SQL type of a concept's first identity key, following a key typed by a concept to that
// concept's key; nullopt without identity keys or a composite one.
std::optional<std::string> key_sql_type(nb::handle concept_obj, int depth = 0);
bool single_key(nb::handle concept_obj);
std::string type_name_of(nb::handle member);
std::string column_of(nb::handle member);
nb::object weighted_eligibility_info(nb::handle model, nb::handle p, nb::handle rules);
bool touches(nb::handle edges, nb::handle p);
nb::object get_fivm_eligible_relations(nb::handle model);

} // namespace kelvo::fivm_bridge
