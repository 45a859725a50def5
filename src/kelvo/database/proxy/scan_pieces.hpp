#pragma once
// The pieces the scanners are built of, shared by the files of sql_scan.hpp: literals and block
// comments passed over, pieces between separators at parenthesis depth 0, and a pattern's letters,
// blanks, keywords and identifiers compared as `re` compares them under IGNORECASE.
#include "kelvo/database/proxy/sql_scan.hpp"

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <string_view>

namespace kelvo::sql_scan::pieces {

// Past the block comment that opens at i, or npos when it never closes. Block comments nest, as
// DuckDB reads them. The scanners that also read ASCII text where Python keeps it take either form.
template <class Char>
inline size_t block_comment_end(std::basic_string_view<Char> sql, size_t i) {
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
inline char32_t lower(char32_t c) {
	if (c >= U'A' && c <= U'Z') {
		return c + 32;
	}
	return c == 0x130 ? U'i' : c == 0x212a ? U'k' : c;
}

inline bool ascii_tag_start(char32_t c) {
	return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

inline bool ascii_tag_char(char32_t c) {
	return ascii_tag_start(c) || (c >= '0' && c <= '9');
}

// "$" [tag] "$" starting exactly at i; returns the delimiter's length.
template <class Char>
inline std::optional<size_t> dollar_delimiter(std::basic_string_view<Char> sql, size_t i) {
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

inline bool lower_equals(TextView text, size_t at, const char *ascii_lower) {
	for (size_t k = 0; ascii_lower[k]; ++k) {
		if (at + k >= text.size() || lower(text[at + k]) != static_cast<char32_t>(ascii_lower[k])) {
			return false;
		}
	}
	return true;
}

template <class Char>
inline std::optional<Literal> literal_at(std::basic_string_view<Char> sql, size_t i) {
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

struct Span {
	size_t begin;
	size_t end;
};

// The pieces between `sep`s met at parenthesis depth 0, handed to `piece` in order; `skip`
// passes over a quoted span starting at i (returning the offset to continue from) or returns i
// unchanged when none starts there. `piece` returns false to stop.
template <class Skip, class Piece>
inline void for_each_top_level(TextView text, char32_t sep, Skip &&skip, Piece &&piece) {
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

inline size_t past_literal(TextView sql, size_t i) {
	char32_t c = sql[i];
	if (c != U'\'' && c != U'"' && c != U'$') {
		return i;
	}
	auto lit = literal_at(sql, i);
	return lit ? lit->end : i;
}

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
inline bool pattern_letter(char32_t c) {
	return (c < 128 && ((c | 0x20) >= U'a' && (c | 0x20) <= U'z')) || c == 0x130 || c == 0x131 || c == 0x17f ||
	       c == 0x212a;
}

inline bool ident_start(char32_t c) {
	return pattern_letter(c) || c == U'_';
}

inline bool ident_char(char32_t c) {
	return ident_start(c) || (c >= U'0' && c <= U'9') || c == U'$';
}

inline size_t skip_spaces(TextView s, size_t p) {
	while (p < s.size() && is_space(s[p])) {
		++p;
	}
	return p;
}

inline bool word_boundary_after(TextView s, size_t p) {
	return p >= s.size() || !is_word_char(s[p]);
}

using Pos = std::optional<size_t>;

// `word` (ASCII lower case) at p; where it ends.
inline Pos keyword(TextView s, size_t p, std::string_view word) {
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
inline Pos phrase(TextView s, size_t p, std::initializer_list<std::string_view> words) {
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
inline bool one_word_of(TextView s, size_t p, std::initializer_list<std::string_view> words) {
	for (auto w : words) {
		Pos q = keyword(s, p, w);
		if (q && word_boundary_after(s, *q)) {
			return true;
		}
	}
	return false;
}

// The patterns' identifier: "name" (any characters but a double quote, at least one) or a bare
// name, which backtracking never shortens, since every pattern wants a non-name character after it.
struct Ident {
	size_t end;
	TextView name;
};
inline std::optional<Ident> ident(TextView s, size_t p) {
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
inline auto first_match(std::initializer_list<Pos> candidates, Rest &&rest) -> decltype(rest(size_t{})) {
	for (Pos p : candidates) {
		if (p) {
			if (auto m = rest(*p)) {
				return m;
			}
		}
	}
	return {};
}

} // namespace kelvo::sql_scan::pieces
