#pragma once
// The model state that declarations read and write, in one place: the concept registry, the
// connection, the schema-dirty flag and the record of statements that failed quietly.
#include "kelvo/common/core/python.hpp"
#include "kelvo/common/state/model_state.hpp"

#include <optional>
#include <string>

namespace kelvo {

struct RegistrationRow;

// The registry's concept of that name, or None.
nb::object model_concept_named(nb::handle model, const std::optional<std::string> &name);
nb::object model_connection(nb::handle model);

// A statement through the model's connection.
nb::object execute_on_model(nb::handle model, const std::string &sql);
nb::object execute_on_model(nb::handle model, const std::string &sql, nb::handle params);
// A read through the model's connection with all its rows (or its first), fetched under the
// connection's statement lock together with the statement.
nb::object fetch_all_on_model(nb::handle model, const std::string &sql, nb::handle params = nb::handle());
nb::object fetch_one_on_model(nb::handle model, const std::string &sql, nb::handle params = nb::handle());

// Whether a table or view (a registered frame included) holds `name` where an unqualified
// reference to it would land: the current schema of the current database, or the temporary one.
// Names compare as DuckDB compares them, without regard to case.
bool relation_name_taken(nb::handle model, const std::string &name);

// Queues a registration; an ordinary failure never reaches the declaration and is recorded
// instead (what the batch refuses later it records itself).
void queue_quietly(nb::handle model, const RegistrationRow &row);

} // namespace kelvo
