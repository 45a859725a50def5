// The readers of write_shapes.hpp. Each follows its pattern's backtracking order: a greedy piece
// tries its longest reach first, a lazy one its shortest, an optional group with it before without,
// an alternation left to right; where a piece has only one reach that the rest can follow (a name
// run followed by a character no name holds), it takes that one.
#include "kelvo/database/proxy/write_shapes.hpp"
#include "kelvo/database/proxy/scan_pieces.hpp"

#include <array>
#include <map>

namespace kelvo::sql_scan {

using namespace std::string_view_literals;
using namespace pieces;

namespace {

// [a-zA-Z0-9_-], under IGNORECASE or not.
bool name_char(char32_t c) {
	// pattern_letter takes in the extra letters that match under IGNORECASE; digits, underscore
	// and hyphen have no case and are compared as they are.
	return pattern_letter(c) || (c >= U'0' && c <= U'9') || c == U'_' || c == U'-';
}

// The case-exact reading that match_equality passes to quoted_name. Setting bit 0x20 folds
// capitals onto small letters, so 'A' (0x41) becomes 0x61, while '@' and '[' land just outside a
// to z.
bool exact_name_char(char32_t c) {
	return c < 128 &&
	       (((c | 0x20) >= U'a' && (c | 0x20) <= U'z') || (c >= U'0' && c <= U'9') || c == U'_' || c == U'-');
}

// \b at p.
bool boundary(TextView s, size_t p) {
	// Either edge of the text counts as a non-word character, so a word at the very start or end
	// still has its boundary there. With an empty text both sides are false and there is no
	// boundary.
	bool before = p > 0 && is_word_char(s[p - 1]);
	bool after = p < s.size() && is_word_char(s[p]);
	return before != after;
}

// `\bword\b` at p.
Pos whole_word(TextView s, size_t p, std::string_view word) {
	if (!boundary(s, p)) {
		return std::nullopt;
	}
	Pos q = keyword(s, p, word);
	return q && boundary(s, *q) ? q : std::nullopt;
}

// `word\b` at p.
Pos word_then_boundary(TextView s, size_t p, std::string_view word) {
	// Unlike whole_word, this leaves the position before the word unchecked; its callers have just
	// passed blanks or a phrase there.
	Pos q = keyword(s, p, word);
	return q && word_boundary_after(s, *q) ? q : std::nullopt;
}

// `\s+` at p: where it ends.
Pos blanks(TextView s, size_t p) {
	// Takes the whole run, which suffices where the next piece cannot begin with a blank. Where it
	// can, blanks_then_lazy does the backtracking.
	size_t q = skip_spaces(s, p);
	return q > p ? Pos(q) : std::nullopt;
}

Text text(TextView s, size_t begin, size_t end) {
	return Text(s.substr(begin, end - begin));
}

// `"?(N+)"?` at p, where the rest of every pattern wants no name character after the run and
// no double quote after the name: the run's bounds and where its closing quote, if any, ends.
struct Name {
	// [begin, end) is the name without its quotes; `after` is where reading goes on. For `"t" x`
	// read at 0 they are 1, 2 and 3.
	size_t begin, end, after;
};
std::optional<Name> quoted_name(TextView s, size_t p, bool (*is_name)(char32_t) = name_char) {
	// Each quote is optional by itself, as in the pattern: `"t`, `t"` and `"t"` all give t.
	// Whether they pair up is not checked.
	size_t b = p < s.size() && s[p] == U'"' ? p + 1 : p;
	size_t e = b;
	while (e < s.size() && is_name(s[e])) {
		++e;
	}
	if (e == b) {
		return std::nullopt;
	}
	return Name{b, e, e < s.size() && s[e] == U'"' ? e + 1 : e};
}

// Where `(?:"?N+"?\s*\.\s*){0,2}` can end from p, fewest first: p, then after one, after two.
struct QualifierEnds {
	// Slots below count are filled, in order of qualifiers passed; at[0] is the starting point, so
	// count is at least 1 once qualifier_ends has run.
	std::array<size_t, 3> at{};
	size_t count = 0;
};
QualifierEnds qualifier_ends(TextView s, size_t p) {
	QualifierEnds ends;
	ends.at[ends.count++] = p;
	// For `a.b.c` at 0 the ends are 0, 2 and 4. A name without a dot after it is no qualifier, so
	// `main.t (` stops with 0 and 5 and leaves t to be read as the name.
	while (ends.count < ends.at.size()) {
		auto name = quoted_name(s, p);
		if (!name) {
			break;
		}
		size_t dot = skip_spaces(s, name->after);
		if (dot >= s.size() || s[dot] != U'.') {
			break;
		}
		p = skip_spaces(s, dot + 1);
		ends.at[ends.count++] = p;
	}
	return ends;
}

// `(?:"?N+"?\s*\.\s*){0,2}"?(N+)"?` at p followed by what `rest` takes at the name's end: the
// first name, by most qualifiers first, that `rest` takes.
template <class Rest>
std::optional<Name> qualified_name(TextView s, size_t p, Rest &&rest) {
	QualifierEnds ends = qualifier_ends(s, p);
	// Counting down gives the greedy order: for `main.t` the name is read at 5 first and gives t.
	// Position 0, which would give main, is tried only if no name stands at 5 or `rest` refuses
	// it.
	for (size_t k = ends.count; k-- > 0;) {
		auto name = quoted_name(s, ends.at[k]);
		if (name && rest(*name)) {
			return name;
		}
	}
	return std::nullopt;
}

// With nothing asked after the name, the deepest readable one wins. `a.b.c` gives c, while `a.`
// falls back to a because no name follows the dot.
std::optional<Name> qualified_name(TextView s, size_t p) {
	return qualified_name(s, p, [](const Name &) { return true; });
}

// `insert\s+(?:or\s+(?:ignore|replace)\s+)?into` at p: where "into" ends.
Pos insert_into(TextView s, size_t p) {
	Pos q = keyword(s, p, "insert"sv);
	Pos r = q ? blanks(s, *q) : std::nullopt;
	if (!r) {
		return std::nullopt;
	}
	// The OR group is tried first. If it does not lead to INTO, the plain form is read from the
	// same place, so `insert or abort into` fails there, as "or" is not "into".
	if (Pos o = phrase(s, *r, {"or"sv})) {
		Pos w = phrase(s, *o, {"ignore"sv});
		w = w ? w : phrase(s, *o, {"replace"sv});
		if (Pos into = w ? keyword(s, *w, "into"sv) : std::nullopt) {
			return into;
		}
	}
	return keyword(s, *r, "into"sv);
}

// `delete\s+from` at p.
Pos delete_from(TextView s, size_t p) {
	// Ends right after "from", with no blank consumed; callers ask for the blanks themselves
	// before they read a name.
	Pos d = keyword(s, p, "delete"sv);
	Pos b = d ? blanks(s, *d) : std::nullopt;
	return b ? keyword(s, *b, "from"sv) : std::nullopt;
}

// Where the tail `\s*;?\s*$` can start: every position from the one returned on.
size_t statement_tail(TextView s) {
	// Blanks, at most one semicolon, then the blanks before it: `a ; ` gives 1. With two
	// semicolons the first stays in front of the tail and so belongs to the group before it.
	size_t e = s.size();
	while (e > 0 && is_space(s[e - 1])) {
		--e;
	}
	if (e > 0 && s[e - 1] == U';') {
		--e;
		while (e > 0 && is_space(s[e - 1])) {
			--e;
		}
	}
	return e;
}

// Where the tail `\s*$` can start.
size_t blank_tail(TextView s) {
	size_t e = s.size();
	while (e > 0 && is_space(s[e - 1])) {
		--e;
	}
	return e;
}

// `(.+?)` from `from` up to a tail that can start at `tail` or after: where the group ends.
Pos lazy_to_tail(TextView s, size_t from, size_t tail, bool dotall) {
	// `.+?` needs one character, so nothing can be matched from the end of the text.
	if (from >= s.size()) {
		return std::nullopt;
	}
	// The group stops at the tail's first possible start, but takes at least one character even
	// when the tail could start at or before `from`.
	size_t e = std::max(tail, from + 1);
	// Without DOTALL a newline inside the group refuses the match. Newlines at the end of the text
	// are blanks of the tail and do no harm.
	if (!dotall && s.substr(from, e - from).find(U'\n') != TextView::npos) {
		return std::nullopt;
	}
	return e;
}

// `\s+(.+?)` from `after_word` to the tail: the group's bounds, by the longest run of blanks first.
std::optional<std::pair<size_t, size_t>> blanks_then_lazy(TextView s, size_t after_word, size_t tail, bool dotall,
                                                          size_t fewest_blanks = 1) {
	// Blanks are given back one at a time when nothing is left for the group. For `where` with two
	// blanks and the text's end, starting at the end fails; one blank back, the group is that last
	// blank. The check against fewest_blanks also keeps `from` from running below its lower bound.
	size_t most = skip_spaces(s, after_word);
	if (most - after_word < fewest_blanks) {
		return std::nullopt;
	}
	for (size_t from = most;; --from) {
		if (Pos e = lazy_to_tail(s, from, tail, dotall)) {
			return std::make_pair(from, *e);
		}
		if (from - after_word == fewest_blanks) {
			return std::nullopt;
		}
	}
}

// `\(\s*([^)]+?)\s*\)` at p: where it ends and the group.
std::optional<std::pair<size_t, Text>> column_group(TextView s, size_t p) {
	if (p >= s.size() || s[p] != U'(') {
		return std::nullopt;
	}
	// The first closing parenthesis ends the list, as [^)] demands, so nested parentheses are not
	// followed. `(a, b )` gives `a, b` and the position after the parenthesis; `()` is refused,
	// since the group needs a character.
	size_t close = s.find(U')', p + 1);
	if (close == TextView::npos || close == p + 1) {
		return std::nullopt;
	}
	TextView inside = s.substr(p + 1, close - p - 1);
	size_t lead = 0;
	while (lead < inside.size() && is_space(inside[lead])) {
		++lead;
	}
	if (lead == inside.size()) {
		return std::make_pair(close + 1, Text(inside.substr(inside.size() - 1))); // the blank left to [^)]+?
	}
	size_t end = inside.size();
	while (end > lead && is_space(inside[end - 1])) {
		--end;
	}
	return std::make_pair(close + 1, text(inside, lead, end));
}

// `insert ... into\s+"?(N+)"?\s*(?:\(\s*([^)]+?)\s*\))?` at i, then `rest(position, table,
// columns)`: the first result `rest` gives, in the pattern's order.
template <class Result, class Rest>
std::optional<Result> insert_head(TextView s, size_t i, Rest &&rest) {
	// INSERT, INTO and the blanks have one reading, so they are settled once; the loops below vary
	// the name's end, its closing quote and the column list.
	Pos into = insert_into(s, i);
	Pos p = into ? blanks(s, *into) : std::nullopt;
	if (!p) {
		return std::nullopt;
	}
	// The name run may give back its end to a VALUES or SELECT written against it.
	size_t b = *p < s.size() && s[*p] == U'"' ? *p + 1 : *p;
	size_t longest = b;
	while (longest < s.size() && name_char(s[longest])) {
		++longest;
	}
	// In `INSERT INTO tVALUES (1)` the longest run is tVALUES, and no VALUES follows it.
	// Shortening continues until the name is t and `rest` finds VALUES right behind it.
	for (size_t e = longest; e > b; --e) {
		Text table = text(s, b, e);
		for (size_t after : {e < s.size() && s[e] == U'"' ? e + 1 : e, e}) {
			size_t c = skip_spaces(s, after);
			if (auto group = column_group(s, c)) {
				if (auto r = rest(group->first, table, std::optional<Text>(group->second))) {
					return r;
				}
			}
			// Tried second, as the optional column group prefers to match. Here `rest` starts at
			// the parenthesis itself when there is one, which matters if the group was read but
			// what follows it did not fit.
			if (auto r = rest(c, table, std::optional<Text>())) {
				return r;
			}
		}
	}
	return std::nullopt;
}

template <class Match>
auto search(TextView s, Match &&match_at) -> decltype(match_at(size_t{})) {
	// Starts run left to right and the first match wins. The end of the text is not tried: every
	// pattern searched here begins with a letter, so none could match there.
	for (size_t i = 0; i < s.size(); ++i) {
		if (auto m = match_at(i)) {
			return m;
		}
	}
	return {};
}

} // namespace

std::optional<InsertValues> search_insert_values(TextView s) {
	return search(s, [&](size_t i) {
		return insert_head<InsertValues>(
		    s, i, [&](size_t p, const Text &table, const std::optional<Text> &columns) -> std::optional<InsertValues> {
			    Pos v = keyword(s, skip_spaces(s, p), "values"sv);
			    // A missing VALUES word is mapped to the text's end, so the one test below rejects
			    // both that case and a missing parenthesis.
			    size_t open = v ? skip_spaces(s, *v) : s.size();
			    if (open >= s.size() || s[open] != U'(') {
				    return std::nullopt;
			    }
			    // The values run to the end of the text, including whatever clause follows the
			    // last tuple; values_rows stops by itself where no comma continues the list.
			    return InsertValues{table, columns, Text(s.substr(open))};
		    });
	});
}

std::optional<InsertSelect> search_insert_select(TextView s) {
	// The tail depends on the text's end alone, so it is found once and serves every start the
	// search tries.
	size_t tail = statement_tail(s);
	return search(s, [&](size_t i) {
		return insert_head<InsertSelect>(
		    s, i, [&](size_t p, const Text &table, const std::optional<Text> &columns) -> std::optional<InsertSelect> {
			    size_t start = skip_spaces(s, p);
			    Pos select = keyword(s, start, "select"sv);
			    auto query = select ? blanks_then_lazy(s, *select, tail, true) : std::nullopt;
			    if (!query) {
				    return std::nullopt;
			    }
			    // The query keeps its SELECT word: the text is cut from `start`, not from where
			    // the lazy group begins.
			    return InsertSelect{table, columns, text(s, start, query->second)};
		    });
	});
}

std::optional<DeleteWhere> search_delete_where(TextView s) {
	size_t tail = statement_tail(s);
	return search(s, [&](size_t i) -> std::optional<DeleteWhere> {
		Pos from = delete_from(s, i);
		Pos p = from ? blanks(s, *from) : std::nullopt;
		// No qualifier is read here: in `DELETE FROM main.t WHERE ...` the name is main, the dot
		// is not a blank, and this start gives no match.
		auto name = p ? quoted_name(s, *p) : std::nullopt;
		Pos w = name ? blanks(s, name->after) : std::nullopt;
		Pos where = w ? keyword(s, *w, "where"sv) : std::nullopt;
		// Not DOTALL: a predicate that spans lines is refused, though a newline between WHERE and
		// its first character is taken as a blank. `DELETE FROM t WHERE id = 1;` gives t and `id =
		// 1`.
		auto predicate = where ? blanks_then_lazy(s, *where, tail, false) : std::nullopt;
		if (!predicate) {
			return std::nullopt;
		}
		return DeleteWhere{text(s, name->begin, name->end), text(s, predicate->first, predicate->second)};
	});
}

std::optional<UpdateWhere> search_update_where(TextView s) {
	size_t tail = statement_tail(s);
	return search(s, [&](size_t i) -> std::optional<UpdateWhere> {
		Pos u = phrase(s, i, {"update"sv});
		auto name = u ? quoted_name(s, *u) : std::nullopt;
		Pos w = name ? blanks(s, name->after) : std::nullopt;
		Pos set = w ? keyword(s, *w, "set"sv) : std::nullopt;
		// At least one blank must follow SET; the loop below gives back the others, longest run
		// first, down to that one.
		size_t most = set ? skip_spaces(s, *set) : 0;
		if (!set || most == *set) {
			return std::nullopt;
		}
		// The assignments, shortest first, stop before a FROM or WHERE word and at a newline.
		for (size_t from = most; from > *set; --from) {
			// g is the end of the assignments, growing by one character. In `SET a = 1 WHERE id =
			// 2` the first g with blanks and a WHERE behind it lies after the 1, so the group is
			// `a = 1` without the blank.
			for (size_t g = from + 1; g <= s.size(); ++g) {
				size_t j = g - 1;
				// Only the newest character needs the check, since earlier rounds cleared those
				// before it. A column such as from_date does not stop the run, because no word
				// ends after its "from".
				if (s[j] == U'\n' || whole_word(s, j, "from"sv) || whole_word(s, j, "where"sv)) {
					break;
				}
				Pos b = blanks(s, g);
				Pos where = b ? keyword(s, *b, "where"sv) : std::nullopt;
				if (auto predicate = where ? blanks_then_lazy(s, *where, tail, false) : std::nullopt) {
					return UpdateWhere{text(s, name->begin, name->end), text(s, from, g),
					                   text(s, predicate->first, predicate->second)};
				}
			}
		}
		return std::nullopt;
	});
}

std::optional<Equality> match_equality(TextView s) {
	auto name = quoted_name(s, skip_spaces(s, 0), exact_name_char);
	size_t eq = name ? skip_spaces(s, name->after) : s.size();
	// The sign must come right after the name and its blanks, so `a >= 1` and `a <> 1` give
	// nothing.
	if (eq >= s.size() || s[eq] != U'=') {
		return std::nullopt;
	}
	// Blanks after the sign are optional, hence the 0: `id=1` and `id = 1` both give id and 1. The
	// value keeps its quotes, and a semicolon at the end would stay in it.
	auto value = blanks_then_lazy(s, eq + 1, blank_tail(s), false, 0);
	if (!value) {
		return std::nullopt;
	}
	return Equality{text(s, name->begin, name->end), text(s, value->first, value->second)};
}

std::vector<Text> split_and(TextView s) {
	std::vector<Text> pieces;
	size_t start = 0;
	size_t i = 0;
	while (i < s.size()) {
		if (!is_space(s[i])) {
			++i;
			continue;
		}
		// A match starts at the first blank of a run or nowhere in it.
		size_t run_end = skip_spaces(s, i);
		Pos word = keyword(s, run_end, "and"sv);
		if (Pos end = word ? blanks(s, *word) : std::nullopt) {
			pieces.push_back(text(s, start, i));
			// The blanks after AND are used up by the match, so they cannot open the next one: `a
			// AND AND b` splits into `a` and `AND b`.
			start = i = *end;
			continue;
		}
		i = run_end;
	}
	// The rest is added even when empty, so the result has at least one piece: an empty text gives
	// one empty piece, and text ending in ` AND ` gives an empty last one.
	pieces.push_back(text(s, start, s.size()));
	return pieces;
}

std::optional<ReturningTarget> match_returning_target(TextView s) {
	size_t p = skip_spaces(s, 0);
	Pos verb = insert_into(s, p);
	// Recorded before the DELETE reading replaces `verb`; afterwards the two statements could not
	// be told apart.
	bool insert = verb.has_value();
	verb = verb ? verb : delete_from(s, p);
	Pos q = verb ? blanks(s, *verb) : std::nullopt;
	auto name = q ? qualified_name(s, *q) : std::nullopt;
	if (!name) {
		return std::nullopt;
	}
	return ReturningTarget{insert, text(s, name->begin, name->end)};
}

std::optional<UpdateTarget> match_update_target(TextView s) {
	Pos u = keyword(s, skip_spaces(s, 0), "update"sv);
	Pos p = u ? blanks(s, *u) : std::nullopt;
	if (!p) {
		return std::nullopt;
	}
	// SET has to end as a word, so a name that merely begins with "set" does not end the alias
	// search.
	auto set_at = [&](size_t q) {
		Pos b = blanks(s, q);
		return b && word_then_boundary(s, *b, "set"sv);
	};
	// `"?(N+)"?` then an alias (AS alias, a bare alias that is not SET, or none), then `\s+set\b`.
	auto table_at = [&](size_t t) -> std::optional<UpdateTarget> {
		auto table = quoted_name(s, t);
		if (!table) {
			return std::nullopt;
		}
		UpdateTarget out{std::nullopt, text(s, table->begin, table->end), std::nullopt};
		if (Pos b = blanks(s, table->after)) {
			Pos as = phrase(s, *b, {"as"sv});
			// An AS reading counts only if SET follows its alias. In `UPDATE t as SET x = 1` it
			// would make SET the alias with no SET behind it, so the bare reading below takes over
			// and the alias is "as".
			if (auto alias = as ? quoted_name(s, *as) : std::nullopt; alias && set_at(alias->after)) {
				out.alias = text(s, alias->begin, alias->end);
				return out;
			}
			// Without this test `UPDATE t SET set = 1`, on a column named set, would be read as
			// table t with alias SET.
			if (!word_then_boundary(s, *b, "set"sv)) {
				if (auto alias = quoted_name(s, *b); alias && set_at(alias->after)) {
					out.alias = text(s, alias->begin, alias->end);
					return out;
				}
			}
		}
		if (set_at(table->after)) {
			return out;
		}
		return std::nullopt;
	};
	// `("?N+"?(?:\s*\.\s*"?N+"?)?)\s*\.\s*`: two names before one.
	if (auto first = quoted_name(s, *p)) {
		// Holds where the qualifier may end, the two-name reading first. The second slot is read
		// only when count is 2.
		std::array<size_t, 2> ends{first->after, first->after};
		size_t count = 1;
		size_t dot = skip_spaces(s, first->after);
		if (dot < s.size() && s[dot] == U'.') {
			if (auto second = quoted_name(s, skip_spaces(s, dot + 1))) {
				ends = {second->after, first->after};
				count = 2;
			}
		}
		// For `db.main.t` the first reading ends after main, a dot follows, and t is the table
		// with qualifier `db.main`. For `main.t` that reading ends after t with no dot behind it,
		// so the second gives t with qualifier `main`.
		for (size_t k = 0; k < count; ++k) {
			size_t d = skip_spaces(s, ends[k]);
			if (d < s.size() && s[d] == U'.') {
				if (auto out = table_at(skip_spaces(s, d + 1))) {
					out->qualifier = text(s, *p, ends[k]);
					return out;
				}
			}
		}
	}
	// Reached when no qualified reading leads to SET, as in plain `UPDATE t SET ...`.
	return table_at(*p);
}

std::optional<TableRef> match_write_ref(TextView s) {
	size_t p = skip_spaces(s, 0);
	Pos verb = insert_into(s, p);
	verb = verb ? verb : delete_from(s, p);
	verb = verb ? verb : keyword(s, p, "update"sv);
	Pos q = verb ? blanks(s, *verb) : std::nullopt;
	auto name = q ? qualified_name(s, *q) : std::nullopt;
	if (!name) {
		return std::nullopt;
	}
	// For `INSERT INTO main."t"` the ref is `main."t"`, usable as it was written, and the table is
	// `t`.
	return TableRef{text(s, *q, name->after), text(s, name->begin, name->end)};
}

std::optional<TableRef> match_whole_table_write(TextView s) {
	size_t p = skip_spaces(s, 0);
	std::vector<size_t> starts; // where the name may start, in the pattern's order
	auto add = [&](Pos at) {
		if (at) {
			starts.push_back(*at);
		}
	};
	auto temp_then_table = [&](size_t c, auto &&then) {
		// TEMP, TEMPORARY and neither are tried in that order; each that leads to TABLE hands the
		// position after it to `then`.
		for (Pos t : {phrase(s, c, {"temp"sv}), phrase(s, c, {"temporary"sv}), Pos(c)}) {
			if (Pos table = t ? phrase(s, *t, {"table"sv}) : std::nullopt) {
				then(*table);
			}
		}
	};
	// (?=[^\s(;]+\s+as\b): a CREATE TABLE filled from a query.
	auto filled_by_query = [&](size_t at) {
		// The reference is taken as one run without blanks, so `CREATE TABLE t AS ...` passes,
		// while `CREATE TABLE t (a INT)` fails: what follows the blank is a parenthesis, not AS.
		size_t r = at;
		while (r < s.size() && !is_space(s[r]) && s[r] != U'(' && s[r] != U';') {
			++r;
		}
		Pos b = r > at ? blanks(s, r) : std::nullopt;
		return b && word_then_boundary(s, *b, "as"sv);
	};
	if (Pos t = phrase(s, p, {"truncate"sv})) {
		add(phrase(s, *t, {"table"sv}));
		// The start without the optional word is kept as a second choice, so `TRUNCATE table;`
		// still reads as a table named table. DROP's IF EXISTS below works the same way.
		add(t);
	}
	if (Pos d = phrase(s, p, {"drop"sv, "table"sv})) {
		add(phrase(s, *d, {"if"sv, "exists"sv}));
		add(d);
	}
	if (Pos c = phrase(s, p, {"create"sv, "or"sv, "replace"sv})) {
		// With OR REPLACE no AS is demanded, because an existing table's rows are replaced even
		// when only columns are declared.
		temp_then_table(*c, [&](size_t at) { add(at); });
	}
	if (Pos c = phrase(s, p, {"create"sv})) {
		temp_then_table(*c, [&](size_t table) {
			for (Pos at : {phrase(s, table, {"if"sv, "not"sv, "exists"sv}), Pos(table)}) {
				if (at && filled_by_query(*at)) {
					add(at);
				}
			}
		});
	}
	// The end test below separates loading from export: `COPY t FROM ...` and `COPY t (a) ...`
	// pass, `COPY t TO ...` does not, and `COPY (SELECT ...)` has no name to read.
	add(phrase(s, p, {"copy"sv}));
	// (?:\s*$|\s*;|(?=\s+as\b)|(?=\s*\()|(?=\s+from\b))
	auto ends_ref = [&](const Name &name) {
		size_t q = skip_spaces(s, name.after);
		if (q == s.size() || s[q] == U';' || s[q] == U'(') {
			return true;
		}
		// AS and FROM need a blank in front, whereas a semicolon, a parenthesis or the end may
		// touch the name.
		return q > name.after && (word_then_boundary(s, q, "as"sv) || word_then_boundary(s, q, "from"sv));
	};
	// Starts were gathered in the pattern's order, so the first that yields an acceptable name is
	// the pattern's own match.
	for (size_t start : starts) {
		if (auto name = qualified_name(s, start, ends_ref)) {
			return TableRef{text(s, start, name->after), text(s, name->begin, name->end)};
		}
	}
	return std::nullopt;
}

bool upsert_updates(TextView s) {
	for (size_t i = 0; i < s.size(); ++i) {
		if (Pos insert = boundary(s, i) ? keyword(s, i, "insert"sv) : std::nullopt) {
			// \binsert\s+or\s+replace\b
			Pos b = blanks(s, *insert);
			Pos o = b ? phrase(s, *b, {"or"sv}) : std::nullopt;
			if (o && word_then_boundary(s, *o, "replace"sv)) {
				return true;
			}
		}
		// \bon\s+conflict\b, then any characters up to a \bdo\s+update\b, with no \bdo\s+nothing\b before it.
		Pos on = boundary(s, i) ? phrase(s, i, {"on"sv}) : std::nullopt;
		Pos conflict = on ? word_then_boundary(s, *on, "conflict"sv) : std::nullopt;
		if (!conflict) {
			continue;
		}
		for (size_t j = *conflict; j < s.size(); ++j) {
			Pos d = boundary(s, j) ? phrase(s, j, {"do"sv}) : std::nullopt;
			if (d && word_then_boundary(s, *d, "nothing"sv)) {
				// DO NOTHING ends this ON CONFLICT alone. The outer loop goes on, so a later ON
				// CONFLICT in the text can still answer true.
				break;
			}
			if (d && word_then_boundary(s, *d, "update"sv)) {
				return true;
			}
		}
	}
	return false;
}

namespace {

// The starts of a pattern's matches that lie outside literals; every start when the text cannot
// be scanned.
std::vector<bool> outside_literals(TextView s, bool &complete) {
	Scan scan = scan_outside_literals(s);
	// When this comes back false the marks cover only part of the text, so callers must test
	// `complete` before they trust a mark.
	complete = scan.complete;
	std::vector<bool> outside(s.size() + 1, false);
	for (const auto &p : scan.positions) {
		outside[p.index] = true;
	}
	return outside;
}

} // namespace

std::vector<Text> write_targets_outside_literals(TextView s) {
	// Every match, each search resuming where the last match ended.
	std::vector<std::pair<size_t, Text>> matches;
	for (size_t i = 0; i < s.size();) {
		std::optional<std::pair<size_t, Name>> m; // where the match ends, and its name
		if (boundary(s, i)) {
			if (Pos q = insert_into(s, i) ? blanks(s, *insert_into(s, i)) : std::nullopt) {
				if (auto name = qualified_name(s, *q)) {
					m.emplace(name->after, *name);
				}
			}
			Pos u = m ? std::nullopt : keyword(s, i, "update"sv);
			// UPDATE directly followed by SET names no table: this keeps the `DO UPDATE SET` of an
			// upsert from being read as a write to a table called SET.
			if (Pos q = u ? blanks(s, *u) : std::nullopt; q && !word_then_boundary(s, *q, "set"sv)) {
				auto blank_after = [&](const Name &n) { return n.after < s.size() && is_space(s[n.after]); };
				if (auto name = qualified_name(s, *q, blank_after)) {
					// The blank after the name is part of this match, so the next search resumes
					// one past it.
					m.emplace(name->after + 1, *name);
				}
			}
			Pos d = m ? std::nullopt : delete_from(s, i);
			if (Pos q = d ? blanks(s, *d) : std::nullopt) {
				if (auto name = qualified_name(s, *q)) {
					m.emplace(name->after, *name);
				}
			}
		}
		if (!m) {
			++i;
			continue;
		}
		matches.emplace_back(i, text(s, m->second.begin, m->second.end));
		// Resuming at the match's end keeps words inside it, such as the table's own name, from
		// starting another match.
		i = m->first;
	}
	bool complete = true;
	// The literal scan runs only when something matched. In `SELECT 'insert into t'` the match
	// starts inside quotes, has no mark, and is dropped below.
	std::vector<bool> outside = matches.empty() ? std::vector<bool>() : outside_literals(s, complete);
	std::vector<Text> out;
	for (auto &[start, table] : matches) {
		if (!complete || outside[start]) {
			out.push_back(std::move(table));
		}
	}
	return out;
}

bool from_at_top_level(TextView s) {
	std::optional<Scan> scan;
	std::map<size_t, long> depth;
	for (size_t i = 0; i < s.size(); ++i) {
		if (!whole_word(s, i, "from"sv)) {
			continue;
		}
		// The scan is made at the first FROM found and reused for later ones; a text without the
		// word costs no scan.
		if (!scan) {
			scan = scan_outside_literals(s);
			for (const auto &p : scan->positions) {
				depth[p.index] = p.depth;
			}
		}
		auto it = depth.find(i);
		// An index missing from the map lies inside a literal. A FROM in parentheses, as in `SET a
		// = (SELECT x FROM u)`, has a depth above 0 and does not count. An incomplete scan answers
		// true, leaving the caller to assume a FROM.
		if (!scan->complete || (it != depth.end() && it->second == 0)) {
			return true;
		}
	}
	return false;
}

bool returning_outside_literals(TextView s) {
	std::vector<size_t> starts;
	for (size_t i = 0; i < s.size(); ++i) {
		if (whole_word(s, i, "returning"sv)) {
			starts.push_back(i);
		}
	}
	if (starts.empty()) {
		return false;
	}
	bool complete = true;
	std::vector<bool> outside = outside_literals(s, complete);
	// One occurrence outside literals is enough; a quoted 'returning' earlier in the text does not
	// hide it.
	for (size_t start : starts) {
		if (!complete || outside[start]) {
			return true;
		}
	}
	return false;
}

bool mentions_view_creation(TextView s) {
	for (size_t i = 0; i < s.size(); ++i) {
		// The bare prefix is enough, so the `_recursive` form is found too, as is a mention inside
		// a literal or comment.
		if (keyword(s, i, "vesk_create_incremental_view"sv)) {
			return true;
		}
	}
	return false;
}

std::vector<Text> created_view_names(TextView s) {
	std::vector<Text> names;
	for (size_t i = 0; i < s.size();) {
		Pos call = keyword(s, i, "vesk_create_incremental_view"sv);
		Pos end;
		if (call) {
			// The longer name is tried first. Either form needs a parenthesis and then a quoted
			// first argument, so a call whose name is a parameter or an expression adds nothing.
			for (Pos name_at : {keyword(s, *call, "_recursive"sv), call}) {
				size_t open = name_at ? skip_spaces(s, *name_at) : s.size();
				size_t quote = open < s.size() && s[open] == U'(' ? skip_spaces(s, open + 1) : s.size();
				if (quote >= s.size() || s[quote] != U'\'') {
					continue;
				}
				size_t close = s.find(U'\'', quote + 1);
				// An empty or unclosed name is no match, and the search moves on by one character.
				if (close != TextView::npos && close > quote + 1) {
					names.push_back(text(s, quote + 1, close));
					end = close + 1;
					break;
				}
			}
		}
		i = end ? *end : i + 1;
	}
	return names;
}

// The result is a view into the text given, so that text must outlive it. A text of blanks alone
// gives an empty view, as the first loop leaves b equal to e.
TextView stripped(TextView s) {
	size_t b = 0, e = s.size();
	while (b < e && is_space(s[b])) {
		++b;
	}
	while (e > b && is_space(s[e - 1])) {
		--e;
	}
	return s.substr(b, e - b);
}

std::vector<Text> column_list_names(TextView list) {
	std::vector<Text> out;
	size_t from = 0;
	// The bound is inclusive so that the piece after a last comma counts: `a,` gives `a` and an
	// empty name, and an empty list gives one empty name.
	while (from <= list.size()) {
		size_t comma = list.find(U',', from);
		size_t end = comma == TextView::npos ? list.size() : comma;
		TextView name = stripped(list.substr(from, end - from));
		size_t b = 0, e = name.size();
		while (b < e && name[b] == U'"') {
			++b;
		}
		while (e > b && name[e - 1] == U'"') {
			--e;
		}
		out.emplace_back(name.substr(b, e - b));
		from = end + 1;
	}
	return out;
}

std::vector<std::vector<Text>> values_rows(TextView values) {
	std::vector<std::vector<Text>> rows;
	size_t from = 0;
	while (from < values.size()) {
		Text rest(values.substr(from));
		auto items = split_sql_tuple(rest);
		if (!items) {
			// One unreadable tuple discards the rows already read as well, so a caller gets the
			// whole list or none of it.
			return {};
		}
		std::vector<Text> row;
		for (const auto &item : *items) {
			row.push_back(unquote_sql_literal(item));
		}
		rows.push_back(std::move(row));
		// Where this tuple ends, quotes respected: a comma after it starts another row.
		size_t depth = 0;
		size_t i = 0;
		for (; i < rest.size(); ++i) {
			char32_t c = rest[i];
			if (c == U'\'' || c == U'"') {
				size_t j = i + 1;
				// A doubled quote is content and is stepped over as a pair: in `'it''s'` the scan
				// ends at the last quote. Parentheses inside quotes therefore leave depth alone.
				while (j < rest.size() && !(rest[j] == c && (j + 1 >= rest.size() || rest[j + 1] != c))) {
					j += rest[j] == c ? 2 : 1;
				}
				i = j;
			} else if (c == U'(') {
				++depth;
			} else if (c == U')' && depth > 0 && --depth == 0) {
				break;
			}
		}
		size_t k = i + 1;
		while (k < rest.size() && is_space(rest[k])) {
			++k;
		}
		// Anything but a comma, such as a semicolon or ON CONFLICT, ends the list with the rows
		// read so far.
		if (k >= rest.size() || rest[k] != U',') {
			break;
		}
		// k counts within `rest`, so it is added to `from`. For `(1), (2)` the comma is at 3,
		// `from` becomes 4, and skipping the blank puts it on the next parenthesis at 5.
		from += k + 1;
		while (from < values.size() && is_space(values[from])) {
			++from;
		}
	}
	return rows;
}

} // namespace kelvo::sql_scan
