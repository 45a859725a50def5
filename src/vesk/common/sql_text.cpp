#include "vesk/common/sql_text.hpp"

namespace vesk {

namespace {
std::string quote_with(std::string_view text, char q) {
	std::string out;
	out.reserve(text.size() + 2);
	out.push_back(q);
	for (char c : text) {
		out.push_back(c);
		if (c == q) {
			out.push_back(q);
		}
	}
	out.push_back(q);
	return out;
}
} // namespace

std::string quote_identifier(std::string_view name) {
	return quote_with(name, '"');
}

std::string quote_literal(std::string_view text) {
	return quote_with(text, '\'');
}

std::string composite_identity(const std::vector<std::string> &parts) {
	// The text of a number, a boolean, a date or a time has no "\" and no "_", so the escape changes
	// nothing there. DuckDB folds typeof() when it binds: those types keep the bare cast and only
	// the others pay for the escape on every row.
	std::string out = "CONCAT_WS('_'";
	for (const auto &p : parts) {
		std::string text = "CAST(" + p + " AS VARCHAR)";
		out += ", CASE WHEN typeof(" + p +
		       ") IN ('BOOLEAN', 'TINYINT', 'SMALLINT', 'INTEGER', 'BIGINT', 'HUGEINT', 'UTINYINT', 'USMALLINT', "
		       "'UINTEGER', 'UBIGINT', 'UHUGEINT', 'FLOAT', 'DOUBLE', 'DATE', 'TIME', 'TIMESTAMP', 'UUID') THEN " +
		       text + " ELSE replace(replace(" + text + ", '\\', '\\\\'), '_', '\\_') END";
	}
	return out + ")";
}

} // namespace vesk
