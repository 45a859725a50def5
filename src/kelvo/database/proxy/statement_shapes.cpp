// The shapes the statement path reads off statements, each as the proxy module's pattern of the
// same purpose finds it, and what a text of statements did once it ran (sql_scan.hpp's
// "statement shapes").
#include "kelvo/database/proxy/scan_pieces.hpp"
#include "kelvo/database/proxy/sql_scan.hpp"

namespace kelvo::sql_scan {

using namespace std::string_view_literals;
using namespace pieces;

namespace {

// Reads what a statement does from its leading words, without a full parser, and reports it as
// column effects, transaction controls or yes/no answers. The matchers step through the text by
// position: phrase moves past keywords, ident reads a name, and first_match tries the position
// after an optional phrase before the one without it, as a regular expression backtracks.
// statement_effects splits a text at its top-level semicolons and hands each piece to
// each_statement, which appends to one shared list and ends the walk once an effect is unknown. A
// statement whose first word is not recognised counts as changing every table.
bool column_safe_word(const FirstWord &word) {
	return word.is_one_of({"select"sv, "with"sv, "insert"sv, "update"sv, "delete"sv, "pragma"sv, "set"sv, "reset"sv,
	                       "explain"sv, "describe"sv, "show"sv, "begin"sv, "start"sv, "commit"sv, "checkpoint"sv,
	                       "install"sv, "load"sv, "analyze"sv, "vacuum"sv});
}

} // namespace

// The lambdas run from the end of the pattern back to its start, each taking the position where
// its part begins, so a failure late in the text returns to the last optional phrase and tries
// again without it. `alter table t add if not exists c int` gives table t and column c.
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
		// Equal positions mean that no space followed the name, so `"t"add c int` is refused.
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
		// `alter table t add column int` first takes COLUMN as the keyword, which leaves `int`
		// with no space after it; the second try then reads a column named `column`.
		return first_match({phrase(s, after_add, {"column"sv}), after_add}, after_column);
	};
	return first_match({phrase(s, *start, {"if"sv, "exists"sv}), *start}, after_if_exists);
}

// The name must lead straight to a parenthesis: `create table t (a int)` matches, while `create
// table t as select 1` stops at `as` and does not.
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

// Returns the name alone, not which of the three verbs it came with, because each_statement treats
// them alike.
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
		// `drop table main.t` reads the name `main`, meets the dot and is refused, so the
		// qualifier is not taken for the table; each_statement then reports everything.
		if (e < s.size() && !is_space(s[e]) && s[e] != U'(' && s[e] != U';') {
			return std::nullopt;
		}
		return Text(name->name);
	};
	auto after_kind = [&](size_t p) {
		Pos exists = std::nullopt;
		// When neither form of the phrase fits, the name is read at p itself, so `drop table if`
		// still names a table called `if`.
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

// Either setting can change which table an unqualified name means, so shapes kept by name stop
// being reliable.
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

// Judged by the first word alone, so `create view` or a COPY that only reads the table counts too.
bool writes_whole_table(TextView s) {
	return FirstWord(s).is_one_of({"truncate"sv, "copy"sv, "drop"sv, "create"sv});
}

bool is_schema_only_ddl(TextView s) {
	return match_alter_add_column(s).has_value() || matches_create_table_plain(s);
}

// A plain search for the word comes first, and the scan for literals runs only after a hit.
// `select 'vesk_clear_catalog'` has a hit, but at no position outside a literal, so the answer is
// false.
bool clears_catalog(TextView sql) {
	constexpr std::string_view word = "vesk_clear_catalog"sv;
	std::vector<size_t> hits;
	for (size_t i = 0; i < sql.size(); ++i) {
		// Setting bit 0x20 turns V into v, so one cheap test admits both cases before the longer
		// comparison.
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
		// The loop above stored its hits with rising i, which gives binary_search the sorted range
		// it needs.
		if (std::binary_search(hits.begin(), hits.end(), p.index)) {
			return true;
		}
	}
	return false;
}

// Unlike clears_catalog, this checks neither word boundaries nor quoting, so
// `vesk_create_incremental_view_recursive` or a name inside a string counts as well.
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
	// SET is here although it is also a column-safe word, because SET SCHEMA has to be told apart
	// from harmless settings.
	if (!lead.is_one_of({"alter"sv, "create"sv, "drop"sv, "set"sv})) {
		// None of the shapes that change or name a table can start here.
		if (!column_safe_word(lead)) {
			// ROLLBACK, for one, ends up here: it may undo an ALTER whose effect is already in the
			// list.
			columns.push_back({ColumnEffect::everything, {}, {}});
			return false;
		}
		return true;
	}
	// Must be tried before match_ddl_table, which would also accept this statement and report the
	// table as dropped.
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

// Synonyms fold together: START counts as begin, END as commit and ABORT as rollback.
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
	// Set once for a single statement; otherwise `each` refills it for every piece, and `one` only
	// borrows it during the call.
	std::optional<FirstWord> first;
	if (single) {
		first.emplace(facts.first);
	}
	effects.writes = is_write_word(single ? *first : FirstWord(sql));
	auto one = [&](TextView stmt, const FirstWord &lead) {
		// EXPLAIN ANALYZE runs the statement it explains, so it does what that statement does.
		if (lead.is_one_of({"explain"sv})) {
			// `explain analyze drop table t` leaves `drop table t` as the rest and reports t as
			// dropped, while a plain EXPLAIN has no effect.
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
		// A blank piece, as between two semicolons, has no safe first word and would otherwise be
		// reported as changing everything.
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

// Trailing semicolons and spaces are cut first, so `select 1; ` gives false. Any semicolon left
// counts, even a quoted one, so `select ';'` gives true.
bool may_hold_several_statements(TextView sql) {
	size_t end = sql.size();
	while (end > 0 &&
	       (sql[end - 1] == U';' || sql[end - 1] == U' ' || (sql[end - 1] >= U'\t' && sql[end - 1] <= U'\r'))) {
		--end;
	}
	return sql.substr(0, end).find(U';') != TextView::npos;
}

} // namespace kelvo::sql_scan
