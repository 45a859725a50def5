/*
 * Gives the schema code its access to a model's concepts and database connection. Statements go
 * through the connection fetched from the model at each call, so nothing is cached here. Python
 * errors from lookups and queries propagate, while queuing a registration row passes them to a
 * handler that records the failure on the model.
 */
#include "kelvo/language/schema/model_access.hpp"

#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/statement_lock.hpp"
#include "kelvo/database/catalog/catalog_batch.hpp"
#include "kelvo/language/schema/registration_rows.hpp"

namespace kelvo {

nb::object model_concept_named(nb::handle model, const std::optional<std::string> &name) {
	nb::object concepts = model_concepts(model);
	if (concepts.is_none() || !name) {
		return nb::none();
	}
	nb::str key(name->data(), name->size());
	// PyDict_Check also accepts dict subclasses, whose own `get` is then bypassed; other mappings
	// are asked through `get`.
	if (PyDict_Check(concepts.ptr())) {
		PyObject *found = PyDict_GetItemWithError(concepts.ptr(), key.ptr()); // borrowed
		// A null result means either an absent key or a failed lookup; only the pending error
		// tells them apart.
		if (!found && PyErr_Occurred()) {
			throw nb::python_error();
		}
		return found ? nb::borrow(found) : nb::none();
	}
	return concepts.attr("get")(key);
}

nb::object model_connection(nb::handle model) {
	return model_con(model);
}

nb::object execute_on_model(nb::handle model, const std::string &sql) {
	return model_connection(model).attr("execute")(nb::str(sql.data(), sql.size()));
}

nb::object execute_on_model(nb::handle model, const std::string &sql, nb::handle params) {
	return model_connection(model).attr("execute")(nb::str(sql.data(), sql.size()), params);
}

nb::object fetch_all_on_model(nb::handle model, const std::string &sql, nb::handle params) {
	return fetch_all(model_connection(model), nb::str(sql.data(), sql.size()), params);
}

nb::object fetch_one_on_model(nb::handle model, const std::string &sql, nb::handle params) {
	return fetch_one(model_connection(model), nb::str(sql.data(), sql.size()), params);
}

// Compares without regard to case, so `Orders` is taken if `orders` exists. Temporary tables and
// views count wherever they live, others only in the current database and schema.
bool relation_name_taken(nb::handle model, const std::string &name) {
	static const char *sql =
	    "SELECT count(*) FROM (SELECT table_name AS n, database_name AS d, schema_name AS s, temporary AS t FROM "
	    "duckdb_tables() UNION ALL SELECT view_name, database_name, schema_name, temporary FROM duckdb_views() WHERE "
	    "NOT internal) WHERE lower(n) = lower(?) AND (t OR (d = current_database() AND s = current_schema()))";
	nb::object row = fetch_one_on_model(model, sql, nb::make_tuple(nb::str(name.data(), name.size())));
	return nb::cast<std::int64_t>(row[0]) > 0;
}

void queue_quietly(nb::handle model, const RegistrationRow &row) {
	guard_ordinary([&] { queue_row(model, row); },
	               [&](nb::python_error &e) { record_quiet_failure(model, row.function(), error_text(e)); });
}

} // namespace kelvo
