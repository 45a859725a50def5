#pragma once
// kelvo_duckdb.model_requirements: what a failed requirement says. Its binder adds the model's
// requirement methods to the Model class and installs the requirement check the settling before a
// read asks for (execution/pipeline/model_hooks.hpp).
//
// Replacement points (tests replace them on the module)
//   kelvo_duckdb.model_requirements.require / check_requirements / build_violation_sql /
//   build_identity_constraint_gql
//     the Model's methods of those names call them as the module holds them at the time.
#include "kelvo/common/core/python.hpp"

#include <string>

namespace kelvo {

// "Requirement '<name>' violated", then how many rows `sql` (the record's violation SQL) finds
// and the keys of the first few. `record` is the model's (name, condition, violation query).
std::string requirement_violation_message(nb::handle model, nb::handle record, const std::string &sql);

// The record (name, condition, violation query) a requirement handle of model.require carries;
// invalid for anything else.
nb::object requirement_record(nb::handle handle);

} // namespace kelvo
