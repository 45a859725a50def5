#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace vesk::compile {

// SQL that arrives as data to be placed inside parentheses: the library's own compiled SQL (CTE
// and view bodies) or an author's fragment. What it must be, and what the check found.
struct CarriedSql {
	enum class Use { Statement, Fragment }; // a statement's first keyword is checked too
	std::string sql;                        // trimmed, without its one trailing ";"
	std::optional<std::string> parameter;   // the first "$name" outside quotes, if any
};

// Scans `text` knowing quotes, comments and dollar strings; refuses (returns the reason) a second
// statement, unbalanced parentheses, an unterminated quote or comment, comments at all (the text
// goes on one line), and for a statement a first keyword other than SELECT, WITH, FROM, VALUES
// or "(". Line breaks outside quotes become blanks.
std::string check_carried_sql(std::string_view text, CarriedSql::Use use, CarriedSql &out);

} // namespace vesk::compile
