#pragma once
// What the logic constraints of a graph network read of a model: the static properties and the
// training concept's variables a condition mentions, a static property's value per node, and the
// grounding of a condition over several variables into index lists by a join.
#include "kelvo/common/core/python.hpp"

#include <optional>
#include <string>
#include <utility>

namespace kelvo::gnn {

// Adds to `props` the names of the static properties `expr` reads through variables of the
// training concept (neither the target nor relationships), and those variables to `vars_set`.
void extract_properties_and_variables(nb::handle expr, const std::string &target_concept_name,
                                      nb::handle target_prop_name, nb::set props, nb::set vars_set);

// A float32 vector over the concept's nodes in `node_to_idx` order: the property's values, 0.0 for
// a node without a row, a NULL or a text that is not a number.
nb::object load_static_property_values(nb::handle model, nb::handle concept_name, nb::handle prop_name,
                                       nb::handle node_to_idx);

// The condition a term enforces and, for one over several variables, each variable key's node
// indices, one per grounded row; nullopt when the constraint yields no term.
std::optional<std::pair<nb::object, nb::object>>
condition_and_indices(nb::handle model, nb::handle name, nb::handle condition, nb::handle violation_query,
                      bool relational, const std::string &target_concept_name, nb::handle node_to_idx);

} // namespace kelvo::gnn
