/*
 * Scans SQL held as code points, without parsing it, to cut it into statements, comma-separated
 * items, tuple members or the parts around WHERE. Each scan walks left to right with a parenthesis
 * depth and passes over quoted text, so separators and keywords inside either do not count. Two
 * quoting rules are in use: skip_literal also knows dollar quotes and backslash escapes, while the
 * comma and tuple splitters know only plain quotes with doubling. The functions keep no state
 * between calls and return copies of the text.
 */
#include "kelvo/proxy/sql_scan.hpp"

#include <Python.h>

#include <algorithm>

namespace kelvo::sql_scan {

namespace {

bool is_space(char32_t c) {
	return Py_UNICODE_ISSPACE(static_cast<Py_UCS4>(c));
}

char32_t lower(char32_t c) {
	return static_cast<char32_t>(Py_UNICODE_TOLOWER(static_cast<Py_UCS4>(c)));
}

bool ascii_tag_start(char32_t c) {
	return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

bool ascii_tag_char(char32_t c) {
	return ascii_tag_start(c) || (c >= '0' && c <= '9');
}

// "$" [tag] "$" starting exactly at i; returns the delimiter's length.
std::optional<size_t> dollar_delimiter(const Text &sql, size_t i) {
	size_t j = i + 1;
	// A digit cannot start a tag, so a numbered parameter such as $1 opens no literal. An empty
	// tag is fine: "$$" gives 2 and "$ab$" gives 4.
	if (j < sql.size() && ascii_tag_start(sql[j])) {
		while (j < sql.size() && ascii_tag_char(sql[j])) {
			++j;
		}
	}
	if (j < sql.size() && sql[j] == U'$') {
		return j + 1 - i;
	}
	return std::nullopt;
}

// Passes over a plain quoted span opened at i; returns the offset of its closing quote, or the
// length of the text when it never closes.
size_t skip_plain_quote(const Text &text, size_t i) {
	char32_t quote = text[i];
	++i;
	while (i < text.size()) {
		if (text[i] == quote) {
			// A doubled quote is content, not the end: 'a''b' opened at 0 skips offsets 2 and 3
			// and returns 5.
			if (i + 1 < text.size() && text[i + 1] == quote) {
				i += 2;
				continue;
			}
			return i;
		}
		++i;
	}
	return i;
}

// Only the text is folded, so the word passed in must be lower case. Word boundaries are left to
// the caller.
bool lower_equals(const Text &text, size_t at, const char *ascii_lower) {
	for (size_t k = 0; ascii_lower[k]; ++k) {
		if (at + k >= text.size() || lower(text[at + k]) != static_cast<char32_t>(ascii_lower[k])) {
			return false;
		}
	}
	return true;
}

} // namespace

bool is_word_char(char32_t c) {
	return c == U'_' || Py_UNICODE_ISALNUM(static_cast<Py_UCS4>(c));
}

// Needs i inside the text. Empty means no literal starts at i; otherwise the end is one past the
// closing delimiter, or the text's length when it never closes.
std::optional<Literal> skip_literal(const Text &sql, size_t i) {
	char32_t ch = sql[i];
	size_t n = sql.size();
	if (ch == U'$') {
		auto len = dollar_delimiter(sql, i);
		if (!len) {
			return std::nullopt;
		}
		// Only the identical tag closes the literal, so $a$ x $b$ y $a$ runs to the second $a$.
		Text delimiter = sql.substr(i, *len);
		size_t close = sql.find(delimiter, i + *len);
		if (close == Text::npos) {
			return Literal{n, false};
		}
		return Literal{close + *len, true};
	}
	if (ch != U'\'' && ch != U'"') {
		return std::nullopt;
	}
	// The E prefix must stand alone: in E'a\'b' the backslash escapes the quote, but an e ending a
	// longer word gives the string no escapes.
	bool escaped =
	    ch == U'\'' && i > 0 && (sql[i - 1] == U'e' || sql[i - 1] == U'E') && (i == 1 || !is_word_char(sql[i - 2]));
	size_t j = i + 1;
	while (j < n) {
		char32_t c = sql[j];
		if (escaped && c == U'\\') {
			j += 2;
			continue;
		}
		if (c == ch) {
			if (j + 1 < n && sql[j + 1] == ch) {
				j += 2;
				continue;
			}
			return Literal{j + 1, true};
		}
		++j;
	}
	return Literal{n, false};
}

namespace {

// Splits at `sep` met at parenthesis depth 0; `skip` passes over a quoted span starting at i
// (returning the offset to continue from) or returns i unchanged when none starts there.
template <class Skip>
std::vector<Text> split_top_level(const Text &text, char32_t sep, Skip &&skip) {
	std::vector<Text> pieces;
	size_t start = 0;
	long depth = 0;
	size_t i = 0;
	while (i < text.size()) {
		size_t next = skip(i);
		if (next != i) {
			i = next;
			continue;
		}
		char32_t c = text[i];
		if (c == U'(') {
			++depth;
		} else if (c == U')') {
			--depth;
		} else if (c == sep && depth == 0) {
			pieces.push_back(text.substr(start, i - start));
			start = i + 1;
		}
		++i;
	}
	// Text after the last separator is a piece even when empty, so "a;" gives "a" and "", and
	// empty text gives one empty piece.
	pieces.push_back(start < text.size() ? text.substr(start) : Text());
	return pieces;
}

} // namespace

std::vector<Text> split_statements(const Text &sql) {
	return split_top_level(sql, U';', [&](size_t i) {
		auto lit = skip_literal(sql, i);
		return lit ? lit->end : i;
	});
}

Scan scan_outside_literals(const Text &stmt) {
	Scan scan{{}, true};
	long depth = 0;
	size_t i = 0;
	while (i < stmt.size()) {
		if (auto lit = skip_literal(stmt, i)) {
			if (!lit->terminated) {
				scan.complete = false;
				return scan;
			}
			i = lit->end;
			continue;
		}
		if (stmt[i] == U'(') {
			++depth;
		} else if (stmt[i] == U')') {
			--depth;
		}
		// Depth is recorded after the parenthesis is counted: "(a)" yields 1, 1, 0.
		scan.positions.push_back({i, depth});
		++i;
	}
	return scan;
}

// The word must be given in lower case, and neither neighbour may be a word character.
bool word_at(const Text &stmt, size_t i, const Text &word) {
	size_t end = i + word.size();
	if (end > stmt.size()) {
		return false;
	}
	for (size_t k = 0; k < word.size(); ++k) {
		if (lower(stmt[i + k]) != word[k]) {
			return false;
		}
	}
	if (i > 0 && is_word_char(stmt[i - 1])) {
		return false;
	}
	return end >= stmt.size() || !is_word_char(stmt[end]);
}

Text strip_leading_ctes(const Text &stmt) {
	size_t lead = 0;
	while (lead < stmt.size() && is_space(stmt[lead])) {
		++lead;
	}
	Text text = stmt.substr(lead);
	if (!lower_equals(text, 0, "with")) {
		return stmt;
	}
	Scan scan = scan_outside_literals(text);
	if (!scan.complete) {
		return stmt;
	}
	// Words inside a CTE body sit at depth 1 and are passed over. SELECT is not listed, so a WITH
	// query that only reads comes back whole.
	static const Text words[] = {U"insert", U"delete", U"update", U"merge"};
	for (const auto &p : scan.positions) {
		if (p.depth != 0) {
			continue;
		}
		for (const auto &w : words) {
			if (word_at(text, p.index, w)) {
				return text.substr(p.index);
			}
		}
	}
	return stmt;
}

bool has_comment_or_returning_outside_literals(const Text &stmt) {
	Scan scan = scan_outside_literals(stmt);
	// An unclosed literal hides the rest of the statement, so the answer is the cautious one.
	if (!scan.complete) {
		return true;
	}
	for (const auto &p : scan.positions) {
		size_t i = p.index;
		char32_t c = stmt[i];
		if (c == U'-' && i + 1 < stmt.size() && stmt[i + 1] == U'-') {
			return true;
		}
		if (c == U'/' && i + 1 < stmt.size() && stmt[i + 1] == U'*') {
			return true;
		}
		if ((c == U'r' || c == U'R') && word_at(stmt, i, U"returning")) {
			return true;
		}
	}
	return false;
}

// The count covers placeholders before the WHERE, nested ones included: "UPDATE t SET a = ? WHERE
// b = ?" gives 1, the zero-based index of the condition's first parameter. Without a top-level
// WHERE it covers the whole statement.
WhereSplit split_top_level_where(const Text &stmt) {
	long depth = 0;
	size_t placeholders = 0;
	size_t n = stmt.size();
	size_t i = 0;
	while (i < n) {
		if (auto lit = skip_literal(stmt, i)) {
			if (!lit->terminated) {
				return {std::nullopt, std::nullopt, 0};
			}
			i = lit->end;
			continue;
		}
		char32_t ch = stmt[i];
		if (ch == U'(') {
			++depth;
		} else if (ch == U')') {
			--depth;
		} else if (ch == U'?') {
			++placeholders;
		} else if (depth == 0 && (ch == U'w' || ch == U'W') && lower_equals(stmt, i, "where")) {
			bool before_ok = i == 0 || !is_word_char(stmt[i - 1]);
			size_t after = i + 5;
			bool after_ok = after >= n || !is_word_char(stmt[after]);
			if (before_ok && after_ok) {
				return {stmt.substr(0, i), stmt.substr(after), placeholders};
			}
		}
		++i;
	}
	return {stmt, std::nullopt, placeholders};
}

std::vector<Text> split_top_level_commas(const Text &text) {
	// The closing quote is stepped over like any character; an unclosed quote runs to the end.
	return split_top_level(text, U',', [&](size_t i) {
		char32_t ch = text[i];
		return ch == U'\'' || ch == U'"' ? std::min(text.size(), skip_plain_quote(text, i) + 1) : i;
	});
}

// Reads only the first tuple: "(1, 2), (3, 4)" gives "1" and " 2". Empty means no complete tuple
// starts at the first character, whereas "()" gives a list without items.
std::optional<std::vector<Text>> split_sql_tuple(const Text &text) {
	if (text.empty() || text[0] != U'(') {
		return std::nullopt;
	}
	long depth = 0;
	size_t i = 0;
	while (i < text.size()) {
		char32_t ch = text[i];
		if (ch == U'\'' || ch == U'"') {
			// This stops on the closing quote, and the increment at the loop's end steps past it.
			i = skip_plain_quote(text, i);
			if (i >= text.size()) {
				return std::nullopt;
			}
		} else if (ch == U'(') {
			++depth;
		} else if (ch == U')') {
			if (--depth == 0) {
				Text inner = text.substr(1, i - 1);
				bool blank = true;
				for (char32_t c : inner) {
					blank = blank && is_space(c);
				}
				if (blank) {
					return std::vector<Text>{};
				}
				return split_top_level_commas(inner);
			}
		}
		++i;
	}
	return std::nullopt;
}

Text unquote_sql_literal(const Text &token) {
	size_t a = 0, b = token.size();
	while (a < b && is_space(token[a])) {
		++a;
	}
	while (b > a && is_space(token[b - 1])) {
		--b;
	}
	Text t = token.substr(a, b - a);
	// The length test keeps a lone quote from serving as both opening and closing one.
	if (t.size() >= 2 && t.front() == t.back() && (t.front() == U'\'' || t.front() == U'"')) {
		char32_t q = t.front();
		Text out;
		for (size_t i = 1; i + 1 < t.size(); ++i) {
			out.push_back(t[i]);
			// The bound keeps the closing quote out of a pair, so 'it''s' becomes it's.
			if (t[i] == q && i + 2 < t.size() && t[i + 1] == q) {
				++i;
			}
		}
		return out;
	}
	return t;
}

} // namespace kelvo::sql_scan
