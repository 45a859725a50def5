#pragma once
// kelvo_duckdb.model_requirements: what a failed requirement says.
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
