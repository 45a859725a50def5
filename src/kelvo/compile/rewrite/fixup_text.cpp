/*
 * Cuts SQL text into clauses, conditions and lists without parsing it. The scans read through a
 * Lexed, which has already found the quoted tokens, so a comma, parenthesis or keyword inside
 * quotes has no effect on them. Clauses and pieces come back as Spans, offsets into that same
 * text, and text() turns one into an owned string. A Span means nothing against another text, so a
 * caller that edits the text must scan it again.
 */
#include "kelvo/compile/rewrite/fixup_text.hpp"

namespace kelvo::fixups {

// An all-blank span collapses to an empty one at its old end, since the first loop runs begin up
// to end.
Span trimmed(TextView t, Span s) {
	while (s.begin < s.end && is_space(t[s.begin])) {
		++s.begin;
	}
	while (s.end > s.begin && is_space(t[s.end - 1])) {
		--s.end;
	}
	return s;
}

Text text(TextView t, Span s) {
	return Text(t.substr(s.begin, s.end - s.begin));
}

Text join(const std::vector<Text> &parts, std::u32string_view sep) {
	Text out;
	for (size_t i = 0; i < parts.size(); ++i) {
		if (i) {
			out += sep;
		}
		out += parts[i];
	}
	return out;
}

// The conditions of [a, b) split at " AND " (any letter case, one blank each side) at depth 0,
// each trimmed; a trailing separator leaves no empty last one.
std::vector<Span> split_and(const Lexed &L, size_t a, size_t b) {
	std::vector<Span> out;
	long depth = 0;
	size_t start = a, i = a;
	// Tells whether anything followed the last separator. For "a AND " the loop ends with it
	// false, so no empty span is added, and an empty range yields no spans at all.
	bool any = false;
	while (i < b) {
		if (L.literal_end(i)) {
			i = std::min(L.literal_end(i), b);
			any = true;
			continue;
		}
		char32_t c = L.t[i];
		depth += c == U'(' ? 1 : c == U')' ? -1 : 0;
		if (depth == 0 && i + 5 <= b && L.text_at(i, U" AND ")) {
			out.push_back(trimmed(L.t, {start, i}));
			i += 5;
			start = i;
			any = false;
			continue;
		}
		any = true;
		++i;
	}
	if (any) {
		out.push_back(trimmed(L.t, {start, b}));
	}
	return out;
}

std::vector<Span> split_commas(const Lexed &L, size_t a, size_t b) {
	std::vector<Span> out;
	long depth = 0;
	size_t start = a, i = a;
	while (i < b) {
		if (L.literal_end(i)) {
			i = std::min(L.literal_end(i), b);
			continue;
		}
		char32_t c = L.t[i];
		depth += c == U'(' ? 1 : c == U')' ? -1 : 0;
		if (depth == 0 && c == U',') {
			out.push_back({start, i});
			start = i + 1;
		}
		++i;
	}
	// The last piece is added even when empty, so "a," gives two pieces and an empty range gives
	// one.
	out.push_back({start, b});
	return out;
}

bool contains_open(const Lexed &L, Span s, std::u32string_view word) {
	for (size_t i = s.begin; i + word.size() <= s.end; ++i) {
		if (L.text_at(i, word)) {
			return true;
		}
	}
	return false;
}

void quoted_words(const Lexed &L, Span s, std::set<Text> &out) {
	for (size_t i = s.begin; i < s.end; i = L.next(i)) {
		if (size_t e = L.quoted_word_at(i); e && e <= s.end) {
			out.insert(Text(L.quoted_word(i, e)));
		}
	}
}

std::optional<FromWhere> find_from_where(const Lexed &L) {
	size_t n = L.size();
	for (size_t f = 0; f < n; f = L.next(f)) {
		if (!L.text_at(f, U"FROM") || (f > 0 && is_word_char(L.t[f - 1]))) {
			continue;
		}
		size_t j = f + 4;
		if (j >= n || !is_space(L.t[j])) {
			continue;
		}
		size_t k = L.skip_spaces(j);
		for (size_t r = j; r < n; r = L.next(r)) {
			if (!L.keyword_at(r, U"WHERE") || r == 0 || !is_space(L.t[r - 1])) {
				continue;
			}
			if (r == k) {
				// The pattern wants white space both before and after the list, so an empty list
				// counts only with two or more blanks between the words.
				if (r - j >= 2) {
					return FromWhere{f, {r - 1, r - 1}, r};
				}
				continue;
			}
			size_t q = r;
			while (q > k && is_space(L.t[q - 1])) {
				--q;
			}
			return FromWhere{f, {k, q}, r};
		}
		// A WHERE behind a later FROM would also stand behind this one, so trying further FROMs
		// could find nothing.
		return std::nullopt;
	}
	return std::nullopt;
}

bool numeric_argument_aggregate(const Lexed &L, Span s) {
	static const std::u32string_view names[] = {
	    U"COUNT",      U"SUM",     U"MIN",      U"MAX",    U"AVG",  U"PRODUCT", U"STDDEV_SAMP",
	    U"STDDEV_POP", U"VAR_POP", U"VAR_SAMP", U"MEDIAN", U"MODE", U"ENTROPY", U"APPROX_COUNT_DISTINCT",
	    U"STRING_AGG"};
	for (size_t i = s.begin; i < s.end; i = L.next(i)) {
		if (i > 0 && is_word_char(L.t[i - 1])) {
			continue;
		}
		for (auto name : names) {
			if (!L.text_at(i, name)) {
				continue;
			}
			// Asking for "(" next also serves as the word's right boundary: "COUNT (1)" matches,
			// "COUNTER(1)" does not.
			size_t j = L.skip_spaces(i + name.size());
			if (j >= s.end || L.t[j] != U'(') {
				continue;
			}
			j = L.skip_spaces(j + 1);
			if (j < s.end && L.t[j] >= U'0' && L.t[j] <= U'9') {
				return true;
			}
		}
	}
	return false;
}

// Where the parenthesis opened at `open` closes, or npos.
size_t closing_paren(const Lexed &L, size_t open, size_t limit) {
	// The count starts at 0, so `open` must be the index of the "(" itself.
	long depth = 0;
	for (size_t i = open; i < limit; i = L.next(i)) {
		if (L.literal_end(i)) {
			continue;
		}
		if (L.t[i] == U'(') {
			++depth;
		} else if (L.t[i] == U')' && --depth == 0) {
			return i;
		}
	}
	return npos;
}

std::vector<Span> union_all_blocks(const Lexed &L) {
	std::vector<Span> blocks;
	size_t start = 0;
	for (size_t i = 0; i < L.size(); i = L.next(i)) {
		size_t e = L.two_words_at(i, U"UNION", U"ALL");
		if (e != npos) {
			blocks.push_back({start, i});
			start = e;
			// Stepping back one lets next() land on e, just past ALL. "A UNION ALL B" gives the
			// blocks [0, 2) and [11, 13), blanks included.
			i = e - 1;
		}
	}
	blocks.push_back({start, L.size()});
	return blocks;
}

bool contains_open_text(TextView t, std::u32string_view word) {
	Lexed L(t);
	for (size_t i = 0; i < L.size(); i = L.next(i)) {
		if (L.exact_at(i, word)) {
			return true;
		}
	}
	return false;
}

} // namespace kelvo::fixups
