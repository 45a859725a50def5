/*
 * Cuts the expression text out of a compiled one-column SELECT by plain string search, refusing
 * any text that does not have exactly the expected shape.
 */
#include "kelvo/execution/pipeline/select_cut.hpp"

#include <cctype>

namespace kelvo {

namespace {

bool blank(char c) {
	return std::isspace(static_cast<unsigned char>(c)) != 0;
}

std::string trimmed(const std::string &s) {
	size_t b = 0, e = s.size();
	while (b < e && blank(s[b])) {
		++b;
	}
	while (e > b && blank(s[e - 1])) {
		--e;
	}
	return s.substr(b, e - b);
}

// "<e> AS "a"" to "<e>"; nullopt without such an alias at the end.
std::optional<std::string> without_alias(const std::string &text) {
	std::string t = trimmed(text);
	if (t.size() < 2 || t.back() != '"') {
		return std::nullopt;
	}
	size_t open = t.rfind('"', t.size() - 2);
	// For `x AS "a"` the opening quote is at 5, "AS " starts at 2 and the blank before it is at 1,
	// leaving "x". The bound on `open` keeps both look-backs inside the string.
	if (open == std::string::npos || open < 4 || t.compare(open - 3, 3, "AS ") != 0 || !blank(t[open - 4])) {
		return std::nullopt;
	}
	std::string expr = trimmed(t.substr(0, open - 4));
	if (expr.empty()) {
		return std::nullopt;
	}
	return expr;
}

} // namespace

std::optional<std::string> cut_select_expression(const std::string &sql, const std::string *table) {
	static const std::string select = "SELECT ", from = " FROM ";
	if (sql.compare(0, select.size(), select) != 0) {
		return std::nullopt;
	}
	size_t last = sql.rfind(from);
	if (!table) {
		return last == std::string::npos ? without_alias(sql.substr(select.size())) : std::nullopt;
	}
	// In "SELECT FROM t" the " FROM " starts at 6, inside the prefix of 7, and the length taken
	// below would wrap.
	if (last == std::string::npos || last < select.size() ||
	    sql.substr(last + from.size()) != *table + " AS " + *table) {
		return std::nullopt;
	}
	return without_alias(sql.substr(select.size(), last - select.size()));
}

} // namespace kelvo
