// Reading SQL text outside its literals: statements apart, positions outside literals, leading
// WITH clauses, comments, the WHERE of a statement and the items of a VALUES tuple. The shapes
// read off statements are in statement_shapes.cpp, the one pass over a text in text_facts.cpp.
#include "kelvo/database/proxy/sql_scan.hpp"
#include "kelvo/database/proxy/scan_pieces.hpp"

#include <algorithm>

namespace kelvo::sql_scan {

using namespace std::string_view_literals;
using namespace pieces;

namespace {

// Passes over a plain quoted span opened at i; returns the offset of its closing quote, or the
// length of the text when it never closes.
size_t skip_plain_quote(const Text &text, size_t i) {
	char32_t quote = text[i];
	++i;
	while (i < text.size()) {
		if (text[i] == quote) {
			// A doubled quote stands for one quote inside the span: in 'it''s' the pair at 3 and 4
			// is jumped and the closing quote is found at 6.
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

} // namespace

std::optional<Literal> skip_literal(TextView sql, size_t i) {
	return literal_at(sql, i);
}

namespace {

template <class Skip>
std::vector<Span> split_top_level(TextView text, char32_t sep, Skip &&skip) {
	std::vector<Span> pieces;
	for_each_top_level(text, sep, skip, [&](Span s) {
		pieces.push_back(s);
		return true;
	});
	return pieces;
}

std::vector<Text> texts_of(TextView text, const std::vector<Span> &spans) {
	std::vector<Text> out;
	out.reserve(spans.size());
	for (const auto &s : spans) {
		out.emplace_back(text.substr(s.begin, s.end - s.begin));
	}
	return out;
}

} // namespace

std::vector<Text> split_statements(const Text &sql) {
	// Empty pieces are kept, so "a;b;" gives "a", "b" and "". An unclosed literal runs to the end
	// and stays whole in the last piece.
	return texts_of(sql, split_top_level(sql, U';', [&](size_t i) { return past_literal(sql, i); }));
}

Scan scan_outside_literals(TextView stmt) {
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
		// The depth is taken after the character is counted, so an opening parenthesis already has
		// the inner depth and a closing one the outer: "f(x)" gives 0, 1, 1, 0.
		scan.positions.push_back({i, depth});
		++i;
	}
	return scan;
}

// `word` must be lower case, since only the statement's side is lowered. Word characters on either
// side rule a match out, so "insert" is not found in "reinserted".
bool word_at(TextView stmt, size_t i, TextView word) {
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
	// With an unclosed literal the depths past it are unknown, so the statement goes back
	// unchanged.
	if (!scan.complete) {
		return stmt;
	}
	static const Text words[] = {U"insert", U"delete", U"update", U"merge"};
	for (const auto &p : scan.positions) {
		// The bodies of the CTEs stand in parentheses, so a verb at depth 0 belongs to the main
		// statement: "WITH t AS (SELECT 1) DELETE FROM a" gives "DELETE FROM a". A WITH that leads
		// to a SELECT finds no verb and is returned whole, leading blanks included.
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
	// An unclosed literal could hide either one, so the answer is the cautious yes.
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

namespace {

struct Comments {
	std::vector<Span> spans; // a line comment's span ends before its newline
	bool complete;
};
// The comments outside literals; incomplete when a literal or block comment does not end.
Comments comments_outside_literals(TextView sql) {
	const size_t n = sql.size();
	auto opens = [&](size_t i) {
		return i + 1 < n && ((sql[i] == U'-' && sql[i + 1] == U'-') || (sql[i] == U'/' && sql[i + 1] == U'*'));
	};
	Comments out{{}, true};
	size_t first = 0;
	// This first look ignores literals: where no opener stands anywhere there can be no comment,
	// and the costlier scan is spared.
	while (first < n && !opens(first)) {
		++first;
	}
	if (first == n) {
		return out;
	}
	// Starts over from 0, not from `first`, because that opener may lie inside a literal that
	// began before it.
	size_t i = 0;
	while (i < n) {
		if (auto literal = skip_literal(sql, i)) {
			if (!literal->terminated) {
				out.complete = false;
				return out;
			}
			i = literal->end;
			continue;
		}
		if (!opens(i)) {
			++i;
			continue;
		}
		size_t begin = i;
		if (sql[i] == U'-') {
			// The newline stays: a line break between two string literals joins them.
			size_t end = sql.find(U'\n', i);
			i = end == TextView::npos ? n : end;
		} else {
			i = block_comment_end(sql, i);
			if (i == TextView::npos) {
				out.complete = false;
				return out;
			}
		}
		out.spans.push_back({begin, i});
	}
	return out;
}

} // namespace

std::optional<Text> without_comments(TextView sql) {
	Comments comments = comments_outside_literals(sql);
	// No value means there is nothing to use in place of the text, either because it has no
	// comments or because they could not be told apart.
	if (!comments.complete || comments.spans.empty()) {
		return std::nullopt;
	}
	Text out;
	size_t from = 0;
	for (const Span &c : comments.spans) {
		out.append(sql.substr(from, c.begin - from));
		out += U' ';
		from = c.end;
	}
	out.append(sql.substr(from));
	return out;
}

Text strip_trailing_comments(TextView sql) {
	Comments comments = comments_outside_literals(sql);
	if (!comments.complete) {
		return strip_trailing_semicolons(sql);
	}
	size_t end = sql.size();
	while (end > 0) {
		// Works back from the end, where comments, blanks and semicolons may alternate. In "SELECT
		// 1; -- done" the end moves from 17 to 10 over the comment, then to 8 over the blank and
		// the semicolon. Used spans are popped, so the last one left is the only candidate.
		if (!comments.spans.empty() && comments.spans.back().end == end) {
			end = comments.spans.back().begin;
			comments.spans.pop_back();
		} else if (is_space(sql[end - 1]) || sql[end - 1] == U';') {
			--end;
		} else {
			break;
		}
	}
	return Text(sql.substr(0, end));
}

// The count covers the `?` before the WHERE at every depth, which is also the index of the
// condition's first parameter: "UPDATE t SET a = ? WHERE b = ?" gives "UPDATE t SET a = ? ", " b =
// ?" and 1. Without a top-level WHERE the first part is the whole statement; with an unclosed
// literal both parts are empty optionals.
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
	return texts_of(text, split_top_level(text, U',', [&](size_t i) {
		                char32_t ch = text[i];
		                // The minimum matters for an unclosed quote, where the skip already
		                // returns the text's length and one more would overshoot. Pieces keep
		                // their blanks: "1, 'a,b'" gives "1" and " 'a,b'".
		                return ch == U'\'' || ch == U'"' ? std::min(text.size(), skip_plain_quote(text, i) + 1) : i;
	                }));
}

std::optional<std::vector<Text>> split_sql_tuple(const Text &text) {
	if (text.empty() || text[0] != U'(') {
		return std::nullopt;
	}
	long depth = 0;
	size_t i = 0;
	while (i < text.size()) {
		char32_t ch = text[i];
		if (ch == U'\'' || ch == U'"') {
			// Leaves i on the closing quote, which the increment at the loop's end steps over.
			i = skip_plain_quote(text, i);
			if (i >= text.size()) {
				return std::nullopt;
			}
		} else if (ch == U'(') {
			++depth;
		} else if (ch == U')') {
			// Back at depth 0 the tuple's own parenthesis has closed, and the text after it is not
			// read. For "(1, 2)" i is 5, so the inner text is the 4 characters "1, 2".
			if (--depth == 0) {
				Text inner = text.substr(1, i - 1);
				bool blank = true;
				for (char32_t c : inner) {
					blank = blank && is_space(c);
				}
				// Splitting a blank text would give one piece, while "()" has no items.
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
	if (t.size() >= 2 && t.front() == t.back() && (t.front() == U'\'' || t.front() == U'"')) {
		char32_t q = t.front();
		Text out;
		for (size_t i = 1; i + 1 < t.size(); ++i) {
			out.push_back(t[i]);
			// Keeps one quote of each doubled pair. The bound on i + 2 stops the closing quote
			// from being taken as the second of a pair.
			if (t[i] == q && i + 2 < t.size() && t[i + 1] == q) {
				++i;
			}
		}
		return out;
	}
	return t;
}

Text strip_trailing_semicolons(TextView sql) {
	size_t end = sql.size();
	while (end > 0 && is_space(sql[end - 1])) {
		--end;
	}
	// Blanks before the semicolons stay: "a ; " becomes "a ".
	while (end > 0 && sql[end - 1] == U';') {
		--end;
	}
	return Text(sql.substr(0, end));
}

} // namespace kelvo::sql_scan
