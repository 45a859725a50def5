// kelvo_duckdb.model_sql: the raw SQL entry, rows of any statement as JSON text.
#include "kelvo/modelling/model/model_sql.hpp"

#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/statement_lock.hpp"
#include "kelvo/common/core/submodules.hpp"
#include "kelvo/common/state/model_state.hpp"
#include "kelvo/modelling/model/binders.hpp"

#include <cctype>
#include <optional>
#include <string>

namespace kelvo {

namespace {

constexpr const char *kWrapHead =
    "SELECT COALESCE(to_json(list(__exec_sql_row ORDER BY __exec_sql_rownum)), '[]') FROM (SELECT __exec_sql_sub AS "
    "__exec_sql_row, row_number() OVER () AS __exec_sql_rownum FROM (";
// The newline keeps a trailing line comment of the statement from swallowing the wrapper. The
// row alias is one no real column is named like: a column named like it would be taken instead
// of the whole row.
constexpr const char *kWrapTail = "\n) __exec_sql_sub) __exec_sql_numbered";

// Only a text that is exactly one SELECT is wrapped: anything else would fail inside the
// wrapper and then run a second time unwrapped, so a failing statement would run twice.
// Returns the statement's own text (no trailing semicolon) when it can be wrapped.
std::optional<std::string> wrappable_select(const std::string &query) {
	nb::module_ duckdb = nb::module_::import_("duckdb");
	nb::object statements;
	try {
		statements = duckdb.attr("extract_statements")(query);
	} catch (nb::python_error &e) {
		if (!is_ordinary(e)) {
			throw;
		}
		return std::nullopt; // a parse error is reported once, by the unwrapped run
	}
	if (nb::len(statements) != 1) {
		return std::nullopt;
	}
	nb::object stmt = statements[0];
	if (!stmt.attr("type").equal(duckdb.attr("StatementType").attr("SELECT"))) {
		return std::nullopt;
	}
	std::string text = text_of(stmt.attr("query"));
	while (!text.empty() && (text.back() == ';' || std::isspace(static_cast<unsigned char>(text.back())))) {
		text.pop_back();
	}
	return text;
}

nb::object default_serializer(nb::handle value) {
	nb::module_ dt = nb::module_::import_("datetime");
	if (nb::isinstance(value, nb::module_::import_("decimal").attr("Decimal"))) {
		return nb::float_(value);
	}
	if (nb::isinstance(value, dt.attr("datetime")) || nb::isinstance(value, dt.attr("date"))) {
		return value.attr("isoformat")();
	}
	std::string type_name = nb::cast<std::string>(nb::handle(value.type()).attr("__name__"));
	raise_error(PyExc_TypeError, "Object of type " + type_name + " is not JSON serializable");
}

std::string run_unwrapped(nb::handle model, nb::handle query) {
	nb::object result = model_con(model).attr("execute")(query);
	nb::object description = result.attr("description");
	nb::list rows;
	if (nb::bool_(description)) {
		nb::list names;
		for (nb::handle entry : description) {
			names.append(entry[0]);
		}
		for (nb::handle row : result.attr("fetchall")()) {
			nb::dict mapping;
			size_t i = 0;
			for (nb::handle value : row) {
				mapping[names[i++]] = value; // a repeated name keeps its place, later value wins
			}
			rows.append(mapping);
		}
	} else {
		rows = nb::list(result.attr("fetchall")());
	}
	nb::object dumps = nb::module_::import_("json").attr("dumps");
	return nb::cast<std::string>(dumps(rows, "default"_a = nb::cpp_function(&default_serializer)));
}

void report_failure(nb::handle model, nb::handle query, nb::python_error &failure) {
	nb::object print = nb::module_::import_("builtins").attr("print");
	nb::object err = nb::module_::import_("sys").attr("stderr");
	print("Error executing query:\n" + text_of(query), "file"_a = err);
	auto show = [&](const char *label, const char *failed_label, const char *sql) {
		guard_ordinary([&] { print(label, model_con(model).attr("execute")(sql).attr("fetchall")(), "file"_a = err); },
		               [&](nb::python_error &e) { print(failed_label, e.value(), "file"_a = err); });
	};
	show("ACTIVE TABLES:", "FAILED SHOW TABLES:", "show tables");
	show("VIEWS:", "FAILED SHOW VIEWS:", "SELECT * FROM duckdb_views()");
	nb::module_::import_("traceback").attr("print_exception")(failure.value(), "file"_a = err);
}

} // namespace

std::string exec_sql(nb::handle model, nb::handle query, bool raise_on_error) {
	// From the statement to its last fetch, and the report of a failure after it: a connection has
	// one pending result, which another thread's statement in between would replace.
	StatementHold hold(model_con(model));
	std::string text = text_of(query);
	std::optional<std::string> select = wrappable_select(text);
	try {
		if (select) {
			nb::object row = model_con(model).attr("execute")(kWrapHead + *select + kWrapTail).attr("fetchone")();
			return nb::cast<std::string>(row[0]);
		}
		return run_unwrapped(model, query);
	} catch (nb::python_error &e) {
		if (!is_ordinary(e) || raise_on_error) {
			throw;
		}
		report_failure(model, query, e);
		return "[]";
	}
}

void bind_raw_sql(nb::module_ &) {
	nb::module_ m = submodule("kelvo_duckdb.model_sql");
	m.def(
	    "exec_sql",
	    [](nb::handle model, nb::handle query, nb::handle raise_on_error) {
		    return exec_sql(model, query, truthy(raise_on_error));
	    },
	    "model"_a, "query"_a, "raise_on_error"_a.none() = false);
}

} // namespace kelvo
