#pragma once
// What the text fix-ups share: a text with its literals found once (Lexed), spans of it, and the
// scans of clauses and lists they cut at.
#include "kelvo/database/proxy/sql_scan.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

namespace kelvo::fixups {

using sql_scan::is_space;
using sql_scan::is_word_char;
using sql_scan::Text;
using sql_scan::TextView;

inline constexpr size_t npos = TextView::npos;

inline char32_t up(char32_t c) {
	return (c >= U'a' && c <= U'z') ? c - 32 : c;
}

struct Span {
	size_t begin, end;
};

// A text with its literals found once: every test below asks whether a position is open (outside
// every quoted token) and jumps over a literal as one token.
class Lexed {
public:
	explicit Lexed(TextView text) : t(text), end_(text.size(), 0), inside_(text.size(), 0) {
		size_t i = 0;
		while (i < t.size()) {
			if (auto lit = sql_scan::skip_literal(t, i)) {
				end_[i] = static_cast<uint32_t>(lit->end);
				std::fill(inside_.begin() + static_cast<long>(i), inside_.begin() + static_cast<long>(lit->end), 1);
				i = lit->end;
			} else {
				++i;
			}
		}
	}
	size_t size() const {
		return t.size();
	}
	bool open(size_t i) const {
		return i < t.size() && !inside_[i];
	}
	// The end of the literal that starts at i, or 0.
	size_t literal_end(size_t i) const {
		return i < t.size() ? end_[i] : 0;
	}
	// The next position of a scan at i: past a literal as a whole.
	size_t next(size_t i) const {
		size_t e = literal_end(i);
		return e ? e : i + 1;
	}
	bool word_boundary(size_t i) const {
		bool before = i > 0 && is_word_char(t[i - 1]);
		bool after = i < t.size() && is_word_char(t[i]);
		return before != after;
	}
	// Upper-cased ASCII `word` at i, every character open.
	bool text_at(size_t i, std::u32string_view word) const {
		if (i + word.size() > t.size()) {
			return false;
		}
		for (size_t k = 0; k < word.size(); ++k) {
			if (inside_[i + k] || up(t[i + k]) != word[k]) {
				return false;
			}
		}
		return true;
	}
	// The same, exact case.
	bool exact_at(size_t i, std::u32string_view word) const {
		if (i + word.size() > t.size()) {
			return false;
		}
		for (size_t k = 0; k < word.size(); ++k) {
			if (inside_[i + k] || t[i + k] != word[k]) {
				return false;
			}
		}
		return true;
	}
	// `word` as a whole word (\bWORD\b).
	bool keyword_at(size_t i, std::u32string_view word) const {
		return (i == 0 || !is_word_char(t[i - 1])) && text_at(i, word) &&
		       (i + word.size() == t.size() || !is_word_char(t[i + word.size()]));
	}
	size_t skip_spaces(size_t i) const {
		while (i < t.size() && is_space(t[i])) {
			++i;
		}
		return i;
	}
	// \bFIRST\s+SECOND\b at i: the end of the match, or npos.
	size_t two_words_at(size_t i, std::u32string_view first, std::u32string_view second) const {
		if ((i > 0 && is_word_char(t[i - 1])) || !text_at(i, first)) {
			return npos;
		}
		size_t j = i + first.size();
		size_t k = skip_spaces(j);
		if (k == j || !keyword_at(k, second)) {
			return npos;
		}
		return k + second.size();
	}
	// A double-quoted token whose inside is one or more word characters: its end, or 0.
	size_t quoted_word_at(size_t i) const {
		size_t e = literal_end(i);
		if (!e || t[i] != U'"' || e < i + 3 || t[e - 1] != U'"') {
			return 0;
		}
		for (size_t k = i + 1; k + 1 < e; ++k) {
			if (!is_word_char(t[k])) {
				return 0;
			}
		}
		return e;
	}
	TextView quoted_word(size_t i, size_t e) const {
		return t.substr(i + 1, e - i - 2);
	}

	TextView t;

private:
	std::vector<uint32_t> end_;
	std::vector<uint8_t> inside_;
};

// The span without surrounding white space.
Span trimmed(TextView t, Span s);
Text text(TextView t, Span s);
Text join(const std::vector<Text> &parts, std::u32string_view sep);
// The conditions of [a, b) split at " AND " (any letter case, one blank each side) at depth 0,
// each trimmed; a trailing separator leaves no empty last one.
std::vector<Span> split_and(const Lexed &L, size_t a, size_t b);
// The pieces of [a, b) between its commas at depth 0, untrimmed.
std::vector<Span> split_commas(const Lexed &L, size_t a, size_t b);
// Whether upper-cased `word` occurs open (outside every literal) in the span.
bool contains_open(const Lexed &L, Span s, std::u32string_view word);
// The insides of the double-quoted word tokens of the span.
void quoted_words(const Lexed &L, Span s, std::set<Text> &out);

// The first `\bFROM\s+(.*?)\s+WHERE\b`: the FROM's position, the list and the WHERE's position.
struct FromWhere {
	size_t from;
	Span list;
	size_t where;
};
std::optional<FromWhere> find_from_where(const Lexed &L);

// Where `\s+KEYWORD` (one of the stops) or `\s*$` first matches at or after `from`, at the depth
// the scan starts with; `depth_zero_stops` only count at depth 0.
template <class Stop>
size_t lazy_end(const Lexed &L, size_t from, Stop stops_at) {
	size_t n = L.size();
	size_t tail = n;
	while (tail > from && is_space(L.t[tail - 1])) {
		--tail;
	}
	long depth = 0;
	size_t i = from;
	while (i < n) {
		if (i >= tail) {
			return i;
		}
		if (L.literal_end(i)) {
			i = L.literal_end(i);
			continue;
		}
		char32_t c = L.t[i];
		if (is_space(c)) {
			size_t r = L.skip_spaces(i);
			if (r >= n || stops_at(r, depth)) {
				return i;
			}
			i = r;
			continue;
		}
		depth += c == U'(' ? 1 : c == U')' ? -1 : 0;
		++i;
	}
	return n;
}

// Whether the span calls an aggregate on a numeric literal first argument (COUNT(1) and the like).
bool numeric_argument_aggregate(const Lexed &L, Span s);
// Where the parenthesis opened at `open` closes, or npos.
size_t closing_paren(const Lexed &L, size_t open, size_t limit);
// The blocks of the text between its UNION ALLs.
std::vector<Span> union_all_blocks(const Lexed &L);
// Whether `word`, exact case, occurs outside every literal of `t`.
bool contains_open_text(TextView t, std::u32string_view word);

} // namespace kelvo::fixups
