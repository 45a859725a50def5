#include "kelvo/compile/rewrite/sql_fixups.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <set>

namespace kelvo::fixups {

using sql_scan::is_space;
using sql_scan::is_word_char;

namespace {

constexpr size_t npos = TextView::npos;

char32_t up(char32_t c) {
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

// The first `\bFROM\s+(.*?)\s+WHERE\b`: the FROM's position, the list and the WHERE's position.
struct FromWhere {
	size_t from;
	Span list;
	size_t where;
};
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
		return std::nullopt;
	}
	return std::nullopt;
}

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

// -- WHERE to HAVING ------------------------------------------------------------------------------

constexpr std::u32string_view kAggregatePrefixes[] = {U"COUNT(", U"SUM(",       U"AVG(",          U"MIN(",
                                                      U"MAX(",   U"ANY_VALUE(", U"ALL_DIFFERENT("};

// One pass over the WHERE keywords, the last first. A rewrite replaces its WHERE's text up to its
// trailing clauses and keeps the rest, so rewrites are recorded as edits of the text as found and
// applied once at the end; only a WHERE whose reading would run into an edited stretch has the
// text rebuilt first. The keyword searches answer from sorted match lists, so no WHERE searches
// the text to its end.
class WhereToHaving {
public:
	explicit WhereToHaving(TextView sql) : text_(sql) {
		index();
	}

	Text run() {
		std::vector<size_t> wheres;
		for (size_t i = 0; i < lexed_->size(); i = lexed_->next(i)) {
			if (lexed_->keyword_at(i, U"WHERE")) {
				wheres.push_back(i);
			}
		}
		for (auto it = wheres.rbegin(); it != wheres.rend(); ++it) {
			if (!visit(*it)) {
				materialise();
				visit(*it);
			}
		}
		materialise();
		return text_;
	}

private:
	struct Edit {
		size_t start, resume;
		Text with;
	};

	void index() {
		lexed_.emplace(text_);
		const Lexed &L = *lexed_;
		group_bys_.clear();
		guards_.clear();
		for (size_t i = 0; i < L.size(); i = L.next(i)) {
			size_t e = L.two_words_at(i, U"GROUP", U"BY");
			if (e != npos) {
				group_bys_.push_back({i, e});
			}
		}
		// The guard words are a raw test: literals are not skipped.
		for (size_t i = 0; i < text_.size(); ++i) {
			for (std::u32string_view w :
			     {std::u32string_view(U"SELECT"), std::u32string_view(U"UNION"), std::u32string_view(U"WITH")}) {
				if (i + w.size() <= text_.size()) {
					bool same = true;
					for (size_t k = 0; k < w.size() && same; ++k) {
						same = up(text_[i + k]) == w[k];
					}
					if (same) {
						guards_.push_back({i, i + w.size()});
					}
				}
			}
		}
		guard_min_end_.assign(guards_.size() + 1, npos);
		for (size_t k = guards_.size(); k-- > 0;) {
			guard_min_end_[k] = std::min(guard_min_end_[k + 1], guards_[k].end);
		}
	}

	// Whether a guard word lies wholly inside [a, b).
	bool guarded(size_t a, size_t b) const {
		auto it =
		    std::lower_bound(guards_.begin(), guards_.end(), a, [](const Span &s, size_t v) { return s.begin < v; });
		return guard_min_end_[static_cast<size_t>(it - guards_.begin())] <= b;
	}

	size_t boundary() const {
		return edits_.empty() ? text_.size() : edits_.back().start;
	}

	// False when the reading reaches edited text; the caller rebuilds the text and asks again.
	bool visit(size_t w) {
		const Lexed &L = *lexed_;
		size_t b = boundary();
		auto g = std::lower_bound(group_bys_.begin(), group_bys_.end(), w,
		                          [](const Span &s, size_t v) { return s.begin < v; });
		if (g == group_bys_.end() || g->end > b) {
			if (edits_.empty() || guarded(w + 5, b)) {
				return true;
			}
			return false;
		}
		if (guarded(w + 5, g->begin)) {
			return true;
		}
		std::vector<Text> plain, aggregates;
		for (Span c : split_and(L, w + 5, g->begin)) {
			bool aggregate = false;
			for (auto prefix : kAggregatePrefixes) {
				aggregate = aggregate || contains_open(L, c, prefix);
			}
			(aggregate ? aggregates : plain).push_back(text(L.t, c));
		}
		if (aggregates.empty()) {
			return true;
		}
		// The GROUP BY part ends at a parenthesis that closes an enclosing block, or at a set
		// operator at depth 0.
		size_t end = L.size();
		long depth = 0;
		for (size_t i = g->end; i < L.size(); i = L.next(i)) {
			if (i >= b) {
				return false;
			}
			if (L.literal_end(i)) {
				continue;
			}
			char32_t c = L.t[i];
			if (c == U'(') {
				++depth;
			} else if (c == U')') {
				if (depth == 0) {
					end = i;
					break;
				}
				--depth;
			} else if (depth == 0 &&
			           (L.text_at(i, U"UNION") || L.text_at(i, U"INTERSECT") || L.text_at(i, U"EXCEPT"))) {
				end = i;
				break;
			}
		}
		if (end == L.size() && b < L.size()) {
			return false;
		}
		size_t trailing = end;
		for (auto stop : {0, 1, 2}) {
			for (size_t i = g->end; i < end && trailing == end; i = L.next(i)) {
				bool hit = stop == 0   ? L.keyword_at(i, U"QUALIFY")
				           : stop == 1 ? L.two_words_at(i, U"ORDER", U"BY") != npos
				                       : L.keyword_at(i, U"LIMIT");
				if (hit) {
					trailing = i;
				}
			}
			if (trailing != end) {
				break;
			}
		}
		Span grouping{g->end, trailing};
		std::optional<Span> having;
		depth = 0;
		for (size_t i = g->end; i < trailing; i = L.next(i)) {
			if (L.literal_end(i)) {
				continue;
			}
			depth += L.t[i] == U'(' ? 1 : L.t[i] == U')' ? -1 : 0;
			if (depth == 0 && L.keyword_at(i, U"HAVING")) {
				grouping.end = i;
				having = trimmed(L.t, {i + 6, trailing});
				break;
			}
		}
		Text seg;
		if (!plain.empty()) {
			seg += U" WHERE " + join(plain, U" AND ");
		}
		seg += U" GROUP BY " + text(L.t, trimmed(L.t, grouping));
		seg += U" HAVING ";
		if (having && having->end > having->begin) {
			seg += text(L.t, *having) + U" AND ";
		}
		seg += join(aggregates, U" AND ");
		if (trailing < L.size()) {
			seg += U" ";
		}
		edits_.push_back({w, trailing, std::move(seg)});
		return true;
	}

	void materialise() {
		if (edits_.empty()) {
			return;
		}
		Text out;
		out.reserve(text_.size());
		size_t pos = 0;
		for (auto it = edits_.rbegin(); it != edits_.rend(); ++it) {
			out.append(text_, pos, it->start - pos);
			out += it->with;
			pos = it->resume;
		}
		out.append(text_, pos, npos);
		text_ = std::move(out);
		edits_.clear();
		index();
	}

	Text text_;
	std::optional<Lexed> lexed_;
	std::vector<Span> group_bys_, guards_;
	std::vector<size_t> guard_min_end_;
	std::vector<Edit> edits_;
};

} // namespace

std::vector<Text> split_top_level_commas(TextView s) {
	Lexed L(s);
	std::vector<Text> out;
	for (Span p : split_commas(L, 0, s.size())) {
		out.push_back(text(s, p));
	}
	return out;
}

Text fix_where_having(TextView sql) {
	return WhereToHaving(sql).run();
}

Text rewrite_not_exists(TextView block) {
	Lexed L(block);
	TextView B = block;
	auto fw = find_from_where(L);
	if (!fw) {
		return Text(B);
	}
	Span list = fw->list;
	if (contains_open(L, list, U"JOIN")) {
		return Text(B);
	}
	Span select{0, fw->from};
	for (size_t i = 0; i < fw->from; i = L.next(i)) {
		if (!L.literal_end(i) && B[i] == U'*') {
			return Text(B);
		}
	}
	if (numeric_argument_aggregate(L, select)) {
		return Text(B);
	}
	struct Entry {
		Text table, piece;
	};
	std::map<Text, Entry> alias_map;
	std::vector<Span> pieces = split_commas(L, list.begin, list.end);
	for (Span &p : pieces) {
		p = trimmed(B, p);
		for (size_t i = p.begin; i < p.end; i = L.next(i)) {
			size_t e = L.quoted_word_at(i);
			if (!e || e > p.end) {
				continue;
			}
			size_t a = L.skip_spaces(e);
			if (a == e || !L.text_at(a, U"AS")) {
				continue;
			}
			size_t q = L.skip_spaces(a + 2);
			size_t qe = q > a + 2 ? L.quoted_word_at(q) : 0;
			if (!qe || qe > p.end) {
				continue;
			}
			alias_map[Text(L.quoted_word(q, qe))] = {Text(L.quoted_word(i, e)), text(B, p)};
			break;
		}
	}
	size_t r = fw->where;
	size_t cs = L.skip_spaces(r + 5);
	if (cs == r + 5) {
		return Text(B);
	}
	size_t ce = lazy_end(L, cs, [&](size_t at, long depth) {
		if (L.two_words_at(at, U"GROUP", U"BY") != npos || L.two_words_at(at, U"ORDER", U"BY") != npos) {
			return true;
		}
		return depth == 0 && (L.keyword_at(at, U"HAVING") || L.keyword_at(at, U"QUALIFY") ||
		                      L.keyword_at(at, U"LIMIT") || L.keyword_at(at, U"WINDOW"));
	});
	std::vector<Span> conjuncts = split_and(L, cs, ce);
	auto negated = [&](Span c) {
		return c.end - c.begin >= 5 && L.text_at(c.begin, U"NOT(") && closing_paren(L, c.begin + 3, c.end) == c.end - 1;
	};
	std::set<Text> outside;
	for (Span c : conjuncts) {
		if (!L.text_at(c.begin, U"NOT(")) {
			quoted_words(L, c, outside);
		}
	}
	quoted_words(L, select, outside);
	for (size_t i = r; i < B.size(); i = L.next(i)) {
		size_t e = L.two_words_at(i, U"GROUP", U"BY");
		if (e == npos) {
			continue;
		}
		size_t gs = L.skip_spaces(e);
		if (gs > e) {
			size_t ge = lazy_end(L, gs, [&](size_t at, long) {
				return L.two_words_at(at, U"ORDER", U"BY") != npos || L.keyword_at(at, U"HAVING");
			});
			quoted_words(L, {gs, ge}, outside);
		}
		break;
	}
	std::vector<Text> rebuilt;
	std::set<Text> removed;
	for (Span c : conjuncts) {
		if (negated(c)) {
			std::vector<Text> words;
			for (size_t i = c.begin; i < c.end; i = L.next(i)) {
				if (size_t e = L.quoted_word_at(i); e && e <= c.end) {
					words.emplace_back(L.quoted_word(i, e));
				}
			}
			bool moved = false;
			for (const Text &a : words) {
				if (outside.count(a) || !alias_map.count(a)) {
					continue;
				}
				bool linked = std::any_of(words.begin(), words.end(),
				                          [&](const Text &o) { return o != a && alias_map.count(o); });
				if (!linked) {
					continue;
				}
				rebuilt.push_back(U"NOT EXISTS (SELECT 1 FROM " + alias_map[a].piece + U" WHERE " +
				                  text(B, {c.begin + 4, c.end - 1}) + U")");
				removed.insert(a);
				moved = true;
				break;
			}
			if (moved) {
				continue;
			}
		}
		rebuilt.push_back(text(B, c));
	}
	if (removed.empty()) {
		return Text(B);
	}
	std::vector<Text> kept;
	for (Span p : pieces) {
		bool drop = false;
		for (size_t i = p.begin; i < p.end && !drop; i = L.next(i)) {
			if (size_t e = L.quoted_word_at(i); e && e <= p.end) {
				drop = removed.count(Text(L.quoted_word(i, e))) > 0;
			}
		}
		if (!drop) {
			kept.push_back(text(B, p));
		}
	}
	return Text(B.substr(0, fw->from)) + U"FROM " + join(kept, U", ") + U" WHERE " + join(rebuilt, U" AND ") +
	       Text(B.substr(ce));
}

Text rewrite_anti_semijoin_exists(TextView block) {
	Lexed L(block);
	TextView B = block;
	constexpr std::u32string_view marker = U"NOT(EXISTS (SELECT 1 FROM ";
	size_t m = npos;
	for (size_t i = 0; i < B.size(); i = L.next(i)) {
		if (L.exact_at(i, marker) && i + marker.size() < B.size() && B[i + marker.size()] == U'"') {
			m = i;
			break;
		}
	}
	if (m == npos) {
		return Text(B);
	}
	size_t c = closing_paren(L, m + 3, B.size());
	if (c == npos) {
		return Text(B);
	}
	size_t ts = m + marker.size();
	size_t te = L.quoted_word_at(ts);
	if (!te || !L.exact_at(te, U" WHERE ") || B[c - 1] != U')' || te + 7 > c - 1) {
		return Text(B);
	}
	Text table(L.quoted_word(ts, te));
	Span condition{te + 7, c - 1};
	std::set<Text> declared;
	for (size_t i = 0; i < B.size(); i = L.next(i)) {
		if (L.exact_at(i, U"AS ")) {
			if (size_t e = L.quoted_word_at(i + 3)) {
				declared.insert(Text(L.quoted_word(i + 3, e)));
			}
		}
	}
	Text alias;
	for (size_t k = 1;; ++k) {
		alias = table + U"_anti";
		for (char ch : std::to_string(k)) {
			alias += static_cast<char32_t>(ch);
		}
		if (!declared.count(alias)) {
			break;
		}
	}
	Text cond;
	for (size_t i = condition.begin; i < condition.end;) {
		size_t e = L.quoted_word_at(i);
		if (e && e < condition.end && B[e] == U'.' && L.quoted_word(i, e) == table) {
			cond += U"\"" + alias + U"\"";
			i = e;
			continue;
		}
		size_t n = std::min(L.next(i), condition.end);
		cond.append(B.substr(i, n - i));
		i = n;
	}
	auto fw = find_from_where(L);
	if (!fw) {
		return Text(B);
	}
	size_t K = fw->where;
	size_t E = B.size();
	long depth = 0;
	for (size_t i = c + 1; i < B.size(); i = L.next(i)) {
		if (L.literal_end(i)) {
			continue;
		}
		bool stop = L.keyword_at(i, U"HAVING") || L.keyword_at(i, U"QUALIFY") || L.keyword_at(i, U"LIMIT") ||
		            (L.text_at(i, U"GROUP BY") && L.keyword_at(i, U"GROUP") && L.keyword_at(i + 6, U"BY")) ||
		            (L.text_at(i, U"ORDER BY") && L.keyword_at(i, U"ORDER") && L.keyword_at(i + 6, U"BY"));
		if (stop) {
			if (depth != 0) {
				return Text(B);
			}
			E = i;
			break;
		}
		depth += B[i] == U'(' ? 1 : B[i] == U')' ? -1 : 0;
		if (depth < 0) {
			return Text(B);
		}
	}
	// Only a marker that is one depth-0 condition of the first WHERE, joined by AND alone, over a
	// FROM clause without a comma join can be cut out and glued back as valid SQL.
	if (m < K + 5) {
		return Text(B);
	}
	std::vector<Span> conjuncts = split_and(L, K + 5, E);
	bool own = std::any_of(conjuncts.begin(), conjuncts.end(), [&](Span s) { return s.begin == m && s.end == c + 1; });
	if (!own) {
		return Text(B);
	}
	depth = 0;
	for (size_t i = K + 5; i < E; i = L.next(i)) {
		if (L.literal_end(i)) {
			continue;
		}
		depth += B[i] == U'(' ? 1 : B[i] == U')' ? -1 : 0;
		if (depth == 0 && L.keyword_at(i, U"OR")) {
			return Text(B);
		}
	}
	for (Span p : split_commas(L, fw->from + 4, K)) {
		if (p.end < K) {
			return Text(B);
		}
	}
	Span before = trimmed(B, {K + 5, m});
	before.begin = K + 5;
	Span after{c + 1, E};
	after = trimmed(B, after);
	after.end = E;
	Text body;
	if (before.end >= before.begin + 3 && L.text_at(before.end - 3, U"AND")) {
		body = Text(B.substr(K + 5, before.end - 3 - (K + 5))) + Text(B.substr(c + 1, E - c - 1));
	} else if (after.end >= after.begin + 3 && L.text_at(after.begin, U"AND")) {
		body = Text(B.substr(K + 5, m - K - 5)) + Text(B.substr(after.begin + 3, E - after.begin - 3));
	} else {
		body = Text(B.substr(K + 5, m - K - 5)) + Text(B.substr(c + 1, E - c - 1));
	}
	Span bs = trimmed(body, {0, body.size()});
	body = body.substr(bs.begin, bs.end - bs.begin);
	Text out(B.substr(0, K));
	out += U"ANTI JOIN \"" + table + U"\" AS \"" + alias + U"\" ON (" + cond + U") ";
	if (!body.empty()) {
		out += U"WHERE " + body;
	}
	if (E < B.size()) {
		if (!body.empty()) {
			out += U" ";
		}
		out += B.substr(E);
	}
	return out;
}

Text postprocess_sql(TextView sql) {
	Text out(sql);
	if (out.find(U"allowed_in") != npos) {
		Lexed L(out);
		Text patched;
		size_t pos = 0;
		for (size_t i = 0; i + 1 < L.size(); i = L.next(i)) {
			if (L.literal_end(i) || out[i] != U'.') {
				continue;
			}
			size_t e = L.quoted_word_at(i + 1);
			if (e && L.quoted_word(i + 1, e) == U"allowed_in") {
				patched.append(out, pos, e - pos);
				patched += U" || ''";
				pos = e;
			}
		}
		patched.append(out, pos, npos);
		out = std::move(patched);
	}
	out = fix_where_having(out);
	auto per_block = [&](auto rewrite, bool join_single) {
		Lexed L(out);
		std::vector<Span> blocks = union_all_blocks(L);
		if (blocks.size() == 1 && !join_single) {
			return rewrite(TextView(out));
		}
		std::vector<Text> parts;
		for (Span b : blocks) {
			parts.push_back(rewrite(TextView(out).substr(b.begin, b.end - b.begin)));
		}
		return join(parts, U" UNION ALL ");
	};
	if (contains_open_text(out, U"NOT(")) {
		out = per_block([](TextView b) { return rewrite_not_exists(b); }, false);
	}
	if (contains_open_text(out, U"NOT(EXISTS (SELECT 1 FROM")) {
		out = per_block(
		    [](TextView b) {
			    Text cur(b);
			    while (contains_open_text(cur, U"NOT(EXISTS (SELECT 1 FROM")) {
				    Text next = rewrite_anti_semijoin_exists(cur);
				    if (next == cur) {
					    break;
				    }
				    cur = std::move(next);
			    }
			    return cur;
		    },
		    true);
	}
	// Only a whole single-quoted marker is a parameter; any other spelling is a name or text.
	Lexed L(out);
	constexpr std::u32string_view head = U"'__VESK_PARAM_";
	Text done;
	size_t pos = 0;
	for (size_t i = 0; i < L.size(); i = L.next(i)) {
		size_t e = L.literal_end(i);
		if (!e || out[i] != U'\'' ||
		    (i > 0 && (out[i - 1] == U'e' || out[i - 1] == U'E') && (i == 1 || !is_word_char(out[i - 2])))) {
			continue;
		}
		if (e < i + head.size() + 4 || TextView(out).substr(i, head.size()) != head || out[e - 1] != U'\'' ||
		    out[e - 2] != U'_' || out[e - 3] != U'_') {
			continue;
		}
		size_t ns = i + head.size(), ne = e - 3;
		bool word = ne > ns;
		for (size_t k = ns; k < ne && word; ++k) {
			word = is_word_char(out[k]);
		}
		if (!word) {
			continue;
		}
		done.append(out, pos, i - pos);
		done += U"$";
		done.append(out, ns, ne - ns);
		pos = e;
	}
	done.append(out, pos, npos);
	return done;
}

} // namespace kelvo::fixups
