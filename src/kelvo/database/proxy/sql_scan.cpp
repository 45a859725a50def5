#include "kelvo/database/proxy/sql_scan.hpp"

#include "kelvo/common/core/hot_path.hpp"

#include <algorithm>
#include <array>
#include <type_traits>

namespace kelvo::sql_scan {

using namespace std::string_view_literals;

namespace {

// Past the block comment that opens at i, or npos when it never closes. Block comments nest, as
// DuckDB reads them. The scanners that also read ASCII text where Python keeps it take either form.
template <class Char>
size_t block_comment_end(std::basic_string_view<Char> sql, size_t i) {
	const size_t n = sql.size();
	long depth = 0;
	do {
		if (i + 1 < n && sql[i] == '/' && sql[i + 1] == '*') {
			++depth;
			i += 2;
		} else if (i + 1 < n && sql[i] == '*' && sql[i + 1] == '/') {
			--depth;
			i += 2;
		} else {
			++i;
		}
	} while (depth > 0 && i < n);
	return depth > 0 ? std::basic_string_view<Char>::npos : i;
}

// Lower case as str.lower's first character gives it, wherever the result is ASCII: every text
// compared with it is ASCII lower case, and past ASCII only İ and the Kelvin sign lower onto it.
char32_t lower(char32_t c) {
	if (c >= U'A' && c <= U'Z') {
		return c + 32;
	}
	return c == 0x130 ? U'i' : c == 0x212a ? U'k' : c;
}

bool ascii_tag_start(char32_t c) {
	return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

bool ascii_tag_char(char32_t c) {
	return ascii_tag_start(c) || (c >= '0' && c <= '9');
}

// "$" [tag] "$" starting exactly at i; returns the delimiter's length.
template <class Char>
std::optional<size_t> dollar_delimiter(std::basic_string_view<Char> sql, size_t i) {
	size_t j = i + 1;
	if (j < sql.size() && ascii_tag_start(sql[j])) {
		while (j < sql.size() && ascii_tag_char(sql[j])) {
			++j;
		}
	}
	if (j < sql.size() && sql[j] == '$') {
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

bool lower_equals(TextView text, size_t at, const char *ascii_lower) {
	for (size_t k = 0; ascii_lower[k]; ++k) {
		if (at + k >= text.size() || lower(text[at + k]) != static_cast<char32_t>(ascii_lower[k])) {
			return false;
		}
	}
	return true;
}

} // namespace

namespace {

template <class Char>
std::optional<Literal> literal_at(std::basic_string_view<Char> sql, size_t i) {
	char32_t ch = static_cast<char32_t>(sql[i]);
	size_t n = sql.size();
	if (ch == U'$') {
		auto len = dollar_delimiter(sql, i);
		if (!len) {
			return std::nullopt;
		}
		std::basic_string_view<Char> delimiter = sql.substr(i, *len);
		size_t close = sql.find(delimiter, i + *len);
		if (close == std::basic_string_view<Char>::npos) {
			return Literal{n, false};
		}
		return Literal{close + *len, true};
	}
	if (ch != U'\'' && ch != U'"') {
		return std::nullopt;
	}
	bool escaped = ch == U'\'' && i > 0 && (sql[i - 1] == 'e' || sql[i - 1] == 'E') &&
	               (i == 1 || !is_word_char(static_cast<char32_t>(sql[i - 2])));
	size_t j = i + 1;
	while (j < n) {
		char32_t c = static_cast<char32_t>(sql[j]);
		if (escaped && c == U'\\') {
			j += 2;
			continue;
		}
		if (c == ch) {
			if (j + 1 < n && static_cast<char32_t>(sql[j + 1]) == ch) {
				j += 2;
				continue;
			}
			return Literal{j + 1, true};
		}
		++j;
	}
	return Literal{n, false};
}

} // namespace

std::optional<Literal> skip_literal(TextView sql, size_t i) {
	return literal_at(sql, i);
}

namespace {

struct Span {
	size_t begin;
	size_t end;
};

// The pieces between `sep`s met at parenthesis depth 0, handed to `piece` in order; `skip`
// passes over a quoted span starting at i (returning the offset to continue from) or returns i
// unchanged when none starts there. `piece` returns false to stop.
template <class Skip, class Piece>
void for_each_top_level(TextView text, char32_t sep, Skip &&skip, Piece &&piece) {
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
			if (!piece(Span{start, i})) {
				return;
			}
			start = i + 1;
		}
		++i;
	}
	piece(Span{std::min(start, text.size()), text.size()});
}

template <class Skip>
std::vector<Span> split_top_level(TextView text, char32_t sep, Skip &&skip) {
	std::vector<Span> pieces;
	for_each_top_level(text, sep, skip, [&](Span s) {
		pieces.push_back(s);
		return true;
	});
	return pieces;
}

size_t past_literal(TextView sql, size_t i) {
	char32_t c = sql[i];
	if (c != U'\'' && c != U'"' && c != U'$') {
		return i;
	}
	auto lit = skip_literal(sql, i);
	return lit ? lit->end : i;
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
		scan.positions.push_back({i, depth});
		++i;
	}
	return scan;
}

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
	if (!scan.complete) {
		return stmt;
	}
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
	while (first < n && !opens(first)) {
		++first;
	}
	if (first == n) {
		return out;
	}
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
	if (t.size() >= 2 && t.front() == t.back() && (t.front() == U'\'' || t.front() == U'"')) {
		char32_t q = t.front();
		Text out;
		for (size_t i = 1; i + 1 < t.size(); ++i) {
			out.push_back(t[i]);
			if (t[i] == q && i + 2 < t.size() && t[i + 1] == q) {
				++i;
			}
		}
		return out;
	}
	return t;
}

// -- statement shapes ----------------------------------------------------------------------------

namespace {

// A letter of a pattern (ASCII lower case) against a character of the text, as `re` compares
// them under IGNORECASE; anything else compares exactly.
inline bool folds_to(char32_t c, char lower_ascii) {
	char32_t l = static_cast<char32_t>(lower_ascii);
	if (c == l) {
		return true;
	}
	if (l < U'a' || l > U'z') {
		return false;
	}
	switch (lower_ascii) {
	case 'i':
		return c == U'I' || c == 0x130 || c == 0x131;
	case 'k':
		return c == U'K' || c == 0x212a;
	case 's':
		return c == U'S' || c == 0x17f;
	default:
		return c == l - 32;
	}
}

// [A-Za-z] under IGNORECASE.
bool pattern_letter(char32_t c) {
	return (c < 128 && ((c | 0x20) >= U'a' && (c | 0x20) <= U'z')) || c == 0x130 || c == 0x131 || c == 0x17f ||
	       c == 0x212a;
}

bool ident_start(char32_t c) {
	return pattern_letter(c) || c == U'_';
}

bool ident_char(char32_t c) {
	return ident_start(c) || (c >= U'0' && c <= U'9') || c == U'$';
}

size_t skip_spaces(TextView s, size_t p) {
	while (p < s.size() && is_space(s[p])) {
		++p;
	}
	return p;
}

bool word_boundary_after(TextView s, size_t p) {
	return p >= s.size() || !is_word_char(s[p]);
}

using Pos = std::optional<size_t>;

// `word` (ASCII lower case) at p; where it ends.
Pos keyword(TextView s, size_t p, std::string_view word) {
	if (p > s.size() || s.size() - p < word.size()) {
		return std::nullopt;
	}
	for (size_t k = 0; k < word.size(); ++k) {
		if (!folds_to(s[p + k], word[k])) {
			return std::nullopt;
		}
	}
	return p + word.size();
}

// `word\s+word\s+...`: each word followed by at least one blank.
Pos phrase(TextView s, size_t p, std::initializer_list<std::string_view> words) {
	for (auto w : words) {
		Pos q = keyword(s, p, w);
		if (!q) {
			return std::nullopt;
		}
		size_t r = skip_spaces(s, *q);
		if (r == *q) {
			return std::nullopt;
		}
		p = r;
	}
	return p;
}

// One word of `words` at p followed by a word boundary, as `(a|b|...)\b`.
bool one_word_of(TextView s, size_t p, std::initializer_list<std::string_view> words) {
	for (auto w : words) {
		Pos q = keyword(s, p, w);
		if (q && word_boundary_after(s, *q)) {
			return true;
		}
	}
	return false;
}

} // namespace

template <class Char>
KELVO_HOT void FirstWord::read(std::basic_string_view<Char> s) {
	size_t p = 0;
	while (p < s.size() && is_space(static_cast<char32_t>(s[p]))) {
		++p;
	}
	for (; p < s.size() && is_word_char(static_cast<char32_t>(s[p])); ++p) {
		char folded = ascii_fold(static_cast<char32_t>(s[p]));
		if (!folded || size_ == sizeof(text_)) {
			size_ = sizeof(text_) + 1; // no keyword: too long, or a character no keyword holds
			return;
		}
		text_[size_++] = folded;
	}
}

FirstWord::FirstWord(TextView s) {
	read(s);
}

FirstWord::FirstWord(std::string_view ascii) {
	read(ascii);
}

bool FirstWord::is_one_of(std::initializer_list<std::string_view> keywords) const {
	return is_one_of(keywords.begin(), keywords.size());
}

KELVO_HOT bool FirstWord::is_one_of(const std::string_view *keywords, size_t count) const {
	if (size_ == 0 || size_ > sizeof(text_)) {
		return false;
	}
	for (size_t i = 0; i < count; ++i) {
		const std::string_view &k = keywords[i];
		if (k.size() == size_ && k[0] == text_[0] && k.compare(1, size_ - 1, text_ + 1, size_ - 1) == 0) {
			return true;
		}
	}
	return false;
}

char FirstWord::ascii_fold(char32_t c) {
	if (c < 128) {
		return static_cast<char>(c >= U'A' && c <= U'Z' ? c + 32 : c);
	}
	switch (c) {
	case 0x130:
	case 0x131:
		return 'i';
	case 0x212a:
		return 'k';
	case 0x17f:
		return 's';
	default:
		return 0;
	}
}

namespace {

bool column_safe_word(const FirstWord &word) {
	return word.is_one_of({"select"sv, "with"sv, "insert"sv, "update"sv, "delete"sv, "pragma"sv, "set"sv, "reset"sv,
	                       "explain"sv, "describe"sv, "show"sv, "begin"sv, "start"sv, "commit"sv, "checkpoint"sv,
	                       "install"sv, "load"sv, "analyze"sv, "vacuum"sv});
}

// The patterns' identifier: "name" (any characters but a double quote, at least one) or a bare
// name, which backtracking never shortens, since every pattern wants a non-name character after it.
struct Ident {
	size_t end;
	TextView name;
};
std::optional<Ident> ident(TextView s, size_t p) {
	if (p >= s.size()) {
		return std::nullopt;
	}
	if (s[p] == U'"') {
		size_t close = s.find(U'"', p + 1);
		if (close == TextView::npos || close == p + 1) {
			return std::nullopt;
		}
		return Ident{close + 1, s.substr(p + 1, close - p - 1)};
	}
	if (!ident_start(s[p])) {
		return std::nullopt;
	}
	size_t q = p + 1;
	while (q < s.size() && ident_char(s[q])) {
		++q;
	}
	return Ident{q, s.substr(p, q - p)};
}

// The first of the candidate positions (an optional group: with it, then without it; an
// alternation: left to right) from which `rest` matches, as a backtracking engine finds it.
template <class Rest>
auto first_match(std::initializer_list<Pos> candidates, Rest &&rest) -> decltype(rest(size_t{})) {
	for (Pos p : candidates) {
		if (p) {
			if (auto m = rest(*p)) {
				return m;
			}
		}
	}
	return {};
}

} // namespace

std::optional<AddedColumn> match_alter_add_column(TextView s) {
	Pos start = phrase(s, skip_spaces(s, 0), {"alter"sv, "table"sv});
	if (!start) {
		return std::nullopt;
	}
	auto after_if_exists = [&](size_t p) -> std::optional<AddedColumn> {
		auto table = ident(s, p);
		if (!table) {
			return std::nullopt;
		}
		size_t q = skip_spaces(s, table->end);
		Pos add = phrase(s, q, {"add"sv});
		if (q == table->end || !add) {
			return std::nullopt;
		}
		size_t after_add = *add;
		auto column_at = [&](size_t c) -> std::optional<AddedColumn> {
			auto column = ident(s, c);
			if (!column || column->end >= s.size() || !is_space(s[column->end])) {
				return std::nullopt;
			}
			return AddedColumn{Text(table->name), Text(column->name)};
		};
		auto after_column = [&](size_t c) {
			return first_match({phrase(s, c, {"if"sv, "not"sv, "exists"sv}), c}, column_at);
		};
		return first_match({phrase(s, after_add, {"column"sv}), after_add}, after_column);
	};
	return first_match({phrase(s, *start, {"if"sv, "exists"sv}), *start}, after_if_exists);
}

bool matches_create_table_plain(TextView s) {
	Pos start = phrase(s, skip_spaces(s, 0), {"create"sv});
	if (!start) {
		return false;
	}
	auto table_at = [&](size_t p) -> Pos {
		auto name = ident(s, p);
		if (!name) {
			return std::nullopt;
		}
		size_t q = skip_spaces(s, name->end);
		return q < s.size() && s[q] == U'(' ? Pos(q + 1) : std::nullopt;
	};
	auto after_table = [&](size_t p) {
		return first_match({phrase(s, p, {"if"sv, "not"sv, "exists"sv}), p}, table_at);
	};
	auto after_temp = [&](size_t p) {
		Pos t = phrase(s, p, {"table"sv});
		return t ? after_table(*t) : std::nullopt;
	};
	auto after_replace = [&](size_t p) {
		return first_match({phrase(s, p, {"temp"sv}), phrase(s, p, {"temporary"sv}), p}, after_temp);
	};
	return first_match({phrase(s, *start, {"or"sv, "replace"sv}), *start}, after_replace).has_value();
}

std::optional<Text> match_ddl_table(TextView s) {
	size_t lead = skip_spaces(s, 0);
	Pos start = phrase(s, lead, {"create"sv});
	start = start ? start : phrase(s, lead, {"drop"sv});
	start = start ? start : phrase(s, lead, {"alter"sv});
	if (!start) {
		return std::nullopt;
	}
	auto name_at = [&](size_t p) -> std::optional<Text> {
		auto name = ident(s, p);
		if (!name) {
			return std::nullopt;
		}
		size_t e = name->end;
		if (e < s.size() && !is_space(s[e]) && s[e] != U'(' && s[e] != U';') {
			return std::nullopt;
		}
		return Text(name->name);
	};
	auto after_kind = [&](size_t p) {
		Pos exists = std::nullopt;
		if (Pos i = phrase(s, p, {"if"sv})) {
			exists = first_match({phrase(s, *i, {"not"sv, "exists"sv}), phrase(s, *i, {"exists"sv})},
			                     [](size_t q) { return Pos(q); });
		}
		return first_match({exists, p}, name_at);
	};
	auto after_scope = [&](size_t p) {
		return first_match({phrase(s, p, {"table"sv}), phrase(s, p, {"view"sv})}, after_kind);
	};
	auto after_replace = [&](size_t p) {
		return first_match({phrase(s, p, {"temp"sv}), phrase(s, p, {"temporary"sv}), phrase(s, p, {"global"sv}),
		                    phrase(s, p, {"local"sv}), p},
		                   after_scope);
	};
	return first_match({phrase(s, *start, {"or"sv, "replace"sv}), *start}, after_replace);
}

bool matches_schema_context(TextView s) {
	Pos p = phrase(s, skip_spaces(s, 0), {"set"sv});
	return p && one_word_of(s, *p, {"schema"sv, "search_path"sv});
}

bool matches_column_safe_leading(TextView s) {
	return column_safe_word(FirstWord(s));
}

bool is_write_word(const FirstWord &word) {
	return word.is_one_of({"insert"sv, "update"sv, "delete"sv});
}

bool is_write_statement(TextView s) {
	return is_write_word(FirstWord(s));
}

bool writes_whole_table(TextView s) {
	return FirstWord(s).is_one_of({"truncate"sv, "copy"sv, "drop"sv, "create"sv});
}

bool is_schema_only_ddl(TextView s) {
	return match_alter_add_column(s).has_value() || matches_create_table_plain(s);
}

bool clears_catalog(TextView sql) {
	constexpr std::string_view word = "vesk_clear_catalog"sv;
	std::vector<size_t> hits;
	for (size_t i = 0; i < sql.size(); ++i) {
		if ((sql[i] | 0x20) == U'v' && (i == 0 || !is_word_char(sql[i - 1])) && keyword(sql, i, word) &&
		    word_boundary_after(sql, i + word.size())) {
			hits.push_back(i);
		}
	}
	if (hits.empty()) {
		return false;
	}
	Scan scan = scan_outside_literals(sql);
	if (!scan.complete) {
		return true; // unreadable: every match counts
	}
	for (const auto &p : scan.positions) {
		if (std::binary_search(hits.begin(), hits.end(), p.index)) {
			return true;
		}
	}
	return false;
}

bool mentions_view_registration(TextView sql) {
	for (size_t i = 0; i < sql.size(); ++i) {
		if ((sql[i] | 0x20) == U'v' && (keyword(sql, i, "vesk_create_incremental_view"sv) ||
		                                keyword(sql, i, "vesk_fivm"sv) || keyword(sql, i, "vesk_register"sv))) {
			return true;
		}
	}
	return false;
}

namespace {

// What one statement did to table shapes, appended to `columns`; false once it may have done
// anything (the statements after it are not examined).
bool each_statement(TextView stmt, const FirstWord &lead, std::vector<ColumnEffect> &columns) {
	if (!lead.is_one_of({"alter"sv, "create"sv, "drop"sv, "set"sv})) {
		// None of the shapes that change or name a table can start here.
		if (!column_safe_word(lead)) {
			columns.push_back({ColumnEffect::everything, {}, {}});
			return false;
		}
		return true;
	}
	if (auto added = match_alter_add_column(stmt)) {
		columns.push_back({ColumnEffect::added, std::move(added->table), std::move(added->column)});
	} else if (auto named = match_ddl_table(stmt)) {
		columns.push_back({ColumnEffect::dropped, std::move(*named), {}});
	} else if (matches_schema_context(stmt) || !column_safe_word(lead)) {
		columns.push_back({ColumnEffect::everything, {}, {}});
		return false;
	}
	return true;
}

std::optional<TransactionControl> control_of(const FirstWord &lead) {
	if (lead.is_one_of({"begin"sv, "start"sv})) {
		return TransactionControl::begin;
	}
	if (lead.is_one_of({"commit"sv, "end"sv})) {
		return TransactionControl::commit;
	}
	if (lead.is_one_of({"rollback"sv, "abort"sv})) {
		return TransactionControl::rollback;
	}
	return std::nullopt;
}

} // namespace

std::vector<TransactionControl> transaction_controls(TextView sql) {
	return transaction_controls(sql, text_facts(sql));
}

std::vector<TransactionControl> transaction_controls(TextView sql, const TextFacts &facts) {
	std::vector<TransactionControl> out;
	if (!facts.semicolon) {
		if (auto control = control_of(facts.first)) {
			out.push_back(*control);
		}
		return out;
	}
	for_each_top_level(
	    sql, U';', [&](size_t i) { return past_literal(sql, i); },
	    [&](Span span) {
		    if (auto control = control_of(FirstWord(sql.substr(span.begin, span.end - span.begin)))) {
			    out.push_back(*control);
		    }
		    return true;
	    });
	return out;
}

StatementEffects statement_effects(TextView sql) {
	return statement_effects(sql, text_facts(sql));
}

StatementEffects statement_effects(TextView sql, const TextFacts &facts) {
	StatementEffects effects;
	std::vector<ColumnEffect> &columns = effects.columns;
	// A text without a semicolon is one statement: its first word serves both readings.
	bool single = !facts.semicolon;
	std::optional<FirstWord> first;
	if (single) {
		first.emplace(facts.first);
	}
	effects.writes = is_write_word(single ? *first : FirstWord(sql));
	auto one = [&](TextView stmt, const FirstWord &lead) {
		// EXPLAIN ANALYZE runs the statement it explains, so it does what that statement does.
		if (lead.is_one_of({"explain"sv})) {
			if (Pos inner = phrase(stmt, skip_spaces(stmt, 0), {"explain"sv, "analyze"sv})) {
				TextView rest = stmt.substr(*inner);
				return each_statement(rest, FirstWord(rest), columns);
			}
			return true;
		}
		return each_statement(stmt, lead, columns);
	};
	auto each = [&](Span span) {
		TextView stmt = sql.substr(span.begin, span.end - span.begin);
		if (skip_spaces(stmt, 0) == stmt.size()) {
			return true;
		}
		return one(stmt, single ? *first : first.emplace(stmt));
	};
	if (single) {
		each(Span{0, sql.size()}); // what the split gives a text without a semicolon
	} else {
		for_each_top_level(sql, U';', [&](size_t i) { return past_literal(sql, i); }, each);
	}
	return effects;
}

bool may_hold_several_statements(TextView sql) {
	size_t end = sql.size();
	while (end > 0 &&
	       (sql[end - 1] == U';' || sql[end - 1] == U' ' || (sql[end - 1] >= U'\t' && sql[end - 1] <= U'\r'))) {
		--end;
	}
	return sql.substr(0, end).find(U';') != TextView::npos;
}

namespace {

// What a character is to the facts' pass: most are nothing to it. Past ASCII, a code unit of a
// text read in place is no ASCII character either.
enum FactClass : unsigned char { plain, semicolon, comment_mark, letter_v, letter_i, letter_u, past_ascii };
constexpr std::array<FactClass, 256> kFactClasses = [] {
	std::array<FactClass, 256> classes{};
	for (size_t c = 128; c < classes.size(); ++c) {
		classes[c] = past_ascii;
	}
	classes[';'] = semicolon;
	classes['-'] = classes['/'] = comment_mark;
	classes['v'] = classes['V'] = letter_v;
	classes['i'] = classes['I'] = letter_i;
	classes['u'] = classes['U'] = letter_u;
	return classes;
}();

template <class Char>
TextFacts facts_of(std::basic_string_view<Char> sql) {
	TextFacts facts;
	const size_t n = sql.size();
	auto at = [&](size_t i) { return static_cast<char32_t>(sql[i]); };
	// The letters after the one at i, in any case.
	auto followed_by = [&](size_t i, std::string_view rest) {
		if (n - i <= rest.size()) {
			return false;
		}
		for (size_t k = 0; k < rest.size(); ++k) {
			if ((at(i + 1 + k) | 0x20) != static_cast<char32_t>(rest[k])) {
				return false;
			}
		}
		return true;
	};
	auto class_at = [&](size_t i) {
		const char32_t c = at(i);
		return c < kFactClasses.size() ? kFactClasses[c] : past_ascii;
	};
	size_t first_semicolon = TextView::npos;
	for (size_t i = 0; i < n; ++i) {
		FactClass cls = class_at(i);
		// The run of plain characters between the few the facts look at, in one tight loop.
		while (cls == plain && ++i < n) {
			cls = class_at(i);
		}
		if (i == n) {
			break;
		}
		const char32_t c = at(i);
		switch (cls) {
		case plain:
			break;
		case past_ascii:
			facts.ascii = false;
			break;
		case semicolon:
			first_semicolon = std::min(first_semicolon, i);
			break;
		case comment_mark:
			facts.comment = facts.comment || (i + 1 < n && at(i + 1) == (c == U'-' ? U'-' : U'*'));
			break;
		case letter_v:
			facts.vesk = facts.vesk || followed_by(i, "esk"sv);
			break;
		case letter_i:
		case letter_u:
			if (followed_by(i, (c | 0x20) == U'i' ? "nsert"sv : "pdate"sv)) {
				if (facts.write_word_count < facts.write_words.size()) {
					facts.write_words[facts.write_word_count] = static_cast<std::uint32_t>(i);
				}
				++facts.write_word_count;
			}
			break;
		}
	}
	// Past the last character that is no semicolon and no ASCII blank.
	size_t content_end = n;
	while (content_end > 0) {
		const char32_t c = at(content_end - 1);
		if (c != U';' && c != U' ' && (c < U'\t' || c > U'\r')) {
			break;
		}
		--content_end;
	}
	facts.semicolon = first_semicolon != TextView::npos;
	facts.several = facts.semicolon && first_semicolon < content_end;
	facts.first = FirstWord(sql);
	return facts;
}

} // namespace

TextFacts text_facts(TextView sql) {
	return facts_of(sql);
}

KELVO_HOT TextFacts text_facts(std::string_view ascii) {
	return facts_of(ascii);
}

constexpr std::string_view kQuietWords[] = {"select"sv,   "from"sv,      "values"sv, "show"sv,
                                            "describe"sv, "summarize"sv, "pragma"sv};
constexpr std::string_view kWriteWords[] = {"insert"sv, "update"sv, "delete"sv};

KELVO_HOT bool is_quiet_read(const TextFacts &facts) {
	return !facts.several && facts.ascii && !facts.vesk && facts.first.is_one_of(kQuietWords);
}

KELVO_HOT bool is_plain_write(const TextFacts &facts) {
	return !facts.several && facts.ascii && !facts.vesk && !facts.comment && facts.first.is_one_of(kWriteWords);
}

bool is_quiet_read(TextView sql) {
	return is_quiet_read(text_facts(sql));
}

bool may_write_existing_table(TextView sql, const TextFacts &facts) {
	if (facts.several || facts.comment) {
		return true;
	}
	// Leading WITH clauses are read past only where there are some: their strip copies the text.
	std::optional<Text> stripped;
	if (lower_equals(sql, skip_spaces(sql, 0), "with")) {
		stripped = strip_leading_ctes(Text(sql));
	}
	TextView body = stripped ? TextView(*stripped) : sql;
	FirstWord first = stripped ? FirstWord(body) : facts.first;
	if (first.is_one_of({"insert"sv, "update"sv, "delete"sv, "truncate"sv, "copy"sv, "drop"sv})) {
		return true;
	}
	if (!first.is_one_of({"create"sv})) {
		return false;
	}
	// CREATE OR REPLACE, or CREATE TABLE ... AS: a plain CREATE TABLE with its columns, or of
	// anything else, leaves every existing table's rows as they were.
	auto has_word = [&](std::string_view lower_word) {
		Text w(lower_word.begin(), lower_word.end());
		for (size_t i = 0; i < body.size(); ++i) {
			if ((i == 0 || !is_word_char(body[i - 1])) && word_at(body, i, w)) {
				return true;
			}
		}
		return false;
	};
	return has_word("replace"sv) || (has_word("table"sv) && has_word("as"sv));
}

namespace {

// Each word goes to the test as ASCII text: a text past ASCII is refused before any word.
template <class Char>
std::optional<bool> table_word_in(std::basic_string_view<Char> sql, const TextFacts &facts, WordTest test) {
	if (!facts.ascii || facts.vesk) {
		return std::nullopt;
	}
	constexpr size_t npos = std::basic_string_view<Char>::npos;
	const size_t n = sql.size();
	std::string buffer; // a word that is not there as ASCII text: of code points, or unquoted
	auto ascii = [&](std::basic_string_view<Char> word, bool quoted) -> std::string_view {
		if constexpr (std::is_same_v<Char, char>) {
			if (!quoted) {
				return word;
			}
		}
		buffer.clear();
		for (size_t k = 0; k < word.size(); ++k) {
			buffer += static_cast<char>(word[k]);
			k += quoted && word[k] == '"' ? 1 : 0;
		}
		return buffer;
	};
	size_t i = 0;
	while (i < n) {
		const char32_t c = static_cast<char32_t>(sql[i]);
		if (c == U'-' && i + 1 < n && sql[i + 1] == '-') {
			size_t end = sql.find('\n', i);
			i = end == npos ? n : end + 1;
			continue;
		}
		if (c == U'/' && i + 1 < n && sql[i + 1] == '*') {
			i = block_comment_end(sql, i);
			if (i == npos) {
				return std::nullopt;
			}
			continue;
		}
		if (c == U'"') {
			size_t j = i + 1;
			bool doubled = false;
			for (; j < n; ++j) {
				if (sql[j] == '"') {
					if (j + 1 < n && sql[j + 1] == '"') {
						doubled = true;
						++j;
						continue;
					}
					break;
				}
			}
			if (j >= n) {
				return std::nullopt;
			}
			if (test(ascii(sql.substr(i + 1, j - i - 1), doubled))) {
				return true;
			}
			i = j + 1;
			continue;
		}
		if (auto literal = literal_at(sql, i)) {
			if (!literal->terminated) {
				return std::nullopt;
			}
			i = literal->end;
			continue;
		}
		if (is_word_char(c)) {
			size_t j = i;
			while (j < n && (is_word_char(static_cast<char32_t>(sql[j])) || sql[j] == '$')) {
				++j;
			}
			if (!(c >= U'0' && c <= U'9') && test(ascii(sql.substr(i, j - i), false))) {
				return true;
			}
			i = j;
			continue;
		}
		++i;
	}
	return false;
}

} // namespace

std::optional<bool> any_table_word(TextView sql, const TextFacts &facts, WordTest test) {
	return table_word_in(sql, facts, test);
}

std::optional<bool> any_table_word(std::string_view ascii, const TextFacts &facts, WordTest test) {
	return table_word_in(ascii, facts, test);
}

Text strip_trailing_semicolons(TextView sql) {
	size_t end = sql.size();
	while (end > 0 && is_space(sql[end - 1])) {
		--end;
	}
	while (end > 0 && sql[end - 1] == U';') {
		--end;
	}
	return Text(sql.substr(0, end));
}

} // namespace kelvo::sql_scan
