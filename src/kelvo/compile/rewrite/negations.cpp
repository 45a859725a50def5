// Negations turned into NOT EXISTS, and NOT EXISTS over a join into an ANTI JOIN.
#include "kelvo/compile/rewrite/fixup_text.hpp"
#include "kelvo/compile/rewrite/sql_fixups.hpp"

#include <map>

namespace kelvo::fixups {

// Moves a FROM table that only NOT(...) conditions use into a correlated subquery. FROM "T" AS
// "a", "U" AS "b" WHERE NOT("a"."x" = "b"."y"), with only "a" selected, becomes FROM "T" AS "a"
// WHERE NOT EXISTS (SELECT 1 FROM "U" AS "b" WHERE "a"."x" = "b"."y"). A block that does not fit
// comes back unchanged.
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
	// A star may stand for the columns or rows of every FROM table, so dropping one could change
	// the result. COUNT(1), tested next, likewise depends on the joined rows without naming a
	// table.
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
		// Trimmed in place because the same pieces are used again below to rebuild the FROM list.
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
	// The end falls on the blank before the stopping keyword, so the text appended from ce at the
	// end brings its own separator.
	size_t ce = lazy_end(L, cs, [&](size_t at, long depth) {
		if (L.two_words_at(at, U"GROUP", U"BY") != npos || L.two_words_at(at, U"ORDER", U"BY") != npos) {
			return true;
		}
		return depth == 0 && (L.keyword_at(at, U"HAVING") || L.keyword_at(at, U"QUALIFY") ||
		                      L.keyword_at(at, U"LIMIT") || L.keyword_at(at, U"WINDOW"));
	});
	std::vector<Span> conjuncts = split_and(L, cs, ce);
	auto negated = [&](Span c) {
		// The parenthesis must close on the condition's last character: NOT("a") OR ("b") also
		// starts with NOT( but is no single negation.
		return c.end - c.begin >= 5 && L.text_at(c.begin, U"NOT(") && closing_paren(L, c.begin + 3, c.end) == c.end - 1;
	};
	// Quoted words seen outside the NOT( conditions, column names as well as aliases. A column
	// that shares an alias's name therefore keeps that alias's table in FROM.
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
				// Without a second FROM alias in the condition the subquery would have no tie to
				// the outer row, so the condition stays as it is.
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
	// Returning the block itself, not a reassembled one, leaves its spacing and keyword case
	// untouched.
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

// Turns the first NOT(EXISTS (SELECT 1 FROM "T" WHERE ...)) condition into ANTI JOIN "T" AS
// "T_anti1" ON (...), placed just before the outer WHERE. One call converts at most one marker,
// and each shape that cannot be cut out cleanly returns the block unchanged.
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
	// The table must be followed directly by WHERE, and the character before the NOT's closing
	// parenthesis must close the EXISTS. The 7 is the length of " WHERE ".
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
	// Counts up until the name is free: if "T_anti1" is already declared, the alias becomes
	// "T_anti2".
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
		// Only a qualifier, the table name followed by a dot, is renamed; a column with the same
		// name is copied as it stands.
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
		// A closing parenthesis without its opening one means the marker itself sits inside
		// parentheses.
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
	// AND binds tighter than OR: in p OR q AND NOT(EXISTS ...) the marker is a conjunct of its own
	// by the split, yet it restricts only q.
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
		// The last piece ends exactly at the WHERE, so a piece that ends earlier proves a comma at
		// depth 0.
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
	// Exactly one AND leaves with the marker: the one before it, or the one after it when the
	// marker comes first. "a AND M AND b" keeps "AND b" behind "a", while "M AND b" leaves "b".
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
		// Trimming took the body's last blank, so one is put back before the tail. With no body,
		// the blank after the ON parenthesis already does this.
		if (!body.empty()) {
			out += U" ";
		}
		out += B.substr(E);
	}
	return out;
}

} // namespace kelvo::fixups
