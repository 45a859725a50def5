#pragma once
#include "kelvo/common/core/python.hpp"

#include <optional>
#include <string>
#include <vector>

namespace kelvo {

// The one way names, values and type names become SQL text; every subsystem renders through these.
std::string quote_identifier(std::string_view name);
std::string sql_string_literal(std::string_view text);
// The parts, `sep` between each two: a column list, a conjunction.
std::string join_sql(const std::vector<std::string> &parts, const char *sep);
// Whether DuckDB's table-info function can name `table`: it reads its argument as a qualified name
// whose parser knows no escaped double quote.
bool table_info_can_name(std::string_view table);
// A SELECT of the table's columns in order, laid out as PRAGMA table_info gives them (cid, name,
// type, notnull, dflt_value, pk). PRAGMA table_info itself drops the quotes of a quoted name, so a
// name with a dot names a schema; this reads exactly the one table of the current schema.
std::string table_columns_sql(std::string_view table);
// Python value → SQL literal text, with Python's own text forms for dates, decimals, floats; a
// list becomes a LIST, a duration an INTERVAL, bytes a BLOB. TypeError for a value that
// literal_sql_type cannot type: no text form of an object is ever SQL.
std::string sql_literal(nb::handle value);
// The SQL type a plain value is written as ("BIGINT", "VARCHAR[]", "NULL" for a missing value);
// nullopt for one that no column can hold (a dict, a set, a function, an object of any other class).
std::optional<std::string> literal_sql_type(nb::handle value);
// The name of the value's class, as messages show it, and with its article ("an object").
std::string value_type_name(nb::handle value);
std::string a_value_type_name(nb::handle value);
// NumPy scalars to plain values, missing values to None.
nb::object as_python_scalar(nb::handle value);
// Returns normally when the type name may be spliced into DDL; ValueError otherwise.
void validate_sql_type_name(nb::handle sql_type, const std::string &context = "type");

} // namespace kelvo
