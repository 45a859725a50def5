/*
 * Fills an incremental view from the rows a table already holds. fivm_bulk_load reads the table's
 * columns, registers the table and its layout with the engine, then runs one SELECT that
 * propagates each row as text values. The registration has to come before the propagation.
 * bind_bulk_load exposes the function to Python.
 */
#include "kelvo/rules/fivm/bulk_load.hpp"

#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/statement_lock.hpp"
#include "kelvo/common/core/submodules.hpp"
#include "kelvo/database/load/sql_text.hpp"
#include "kelvo/rules/fivm/binders.hpp"
#include "kelvo/rules/fivm/upkeep.hpp"

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

namespace kelvo {

namespace {} // namespace

size_t fivm_bulk_load(nb::handle con, const std::string &view, const std::string &table, nb::handle payload_column) {
	// The catalog's listing rather than PRAGMA table_info, which raises for a table that is not there.
	auto layout = fivm_upkeep::table_layout(con, table);
	std::vector<std::string> names;
	for (const auto &column : layout) {
		names.push_back(column.first);
	}
	// A missing table shows up as an empty layout and is reported here, before any statement
	// reaches the engine.
	if (names.empty()) {
		raise_error(PyExc_ValueError, "fivm_bulk_load: table '" + table + "' not found or has no columns");
	}
	// This is SQL text, not a value: the inner quotes make it a string literal that is the same
	// for each row unless a payload column replaces it.
	std::string payload = "'true'";
	if (!payload_column.is_none()) {
		std::string wanted = nb::cast<std::string>(nb::str(payload_column));
		// Case is ignored, as DuckDB does for identifiers, so W finds a column w.
		bool found = std::any_of(names.begin(), names.end(),
		                         [&](const std::string &n) { return lower_ascii(n) == lower_ascii(wanted); });
		if (!found) {
			raise_error(PyExc_ValueError,
			            "fivm_bulk_load: payload_column '" + wanted + "' is not a column of '" + table + "'");
		}
		payload = "CAST(" + quote_identifier(wanted) + " AS VARCHAR)";
	}
	std::string values;
	// The values go into one SQL list, whose elements must share a type, hence the cast of each
	// column. They follow the order of the registered layout.
	for (const auto &n : names) {
		values += (values.empty() ? "" : ", ") + ("CAST(" + quote_identifier(n) + " AS VARCHAR)");
	}
	// The engine has no connection to read the table's columns with: it is told them first.
	statement_rows(con, py_text("SELECT vesk_fivm_register_table(" + sql_string_literal(table) + ", " +
	                            sql_string_literal(fivm_upkeep::layout_text(layout)) + ");"));
	std::string statement = "SELECT vesk_fivm_propagate(" + sql_string_literal(view) + ", " +
	                        sql_string_literal(table) + ", 1, [" + values + "], " + payload + ") FROM " +
	                        quote_identifier(table) + ";";
	// The SELECT yields one row for each table row, so the length is the number of rows seeded, 0
	// for an empty table.
	return nb::len(statement_rows(con, py_text(statement)));
}

void bind_bulk_load(nb::module_ &) {
	nb::module_ m = submodule("kelvo_duckdb.fivm");
	m.def(
	    "fivm_bulk_load",
	    [](nb::handle con, const std::string &view, const std::string &table, nb::handle payload_column) {
		    return fivm_bulk_load(con, view, table, payload_column);
	    },
	    "con"_a, "view_name"_a, "table_name"_a, "payload_column"_a.none() = nb::none(),
	    "Seeds an incremental view from every row a base table holds, in one statement; returns the row count.");
	m.attr("__all__") = nb::make_tuple("fivm_bulk_load");
}

} // namespace kelvo
