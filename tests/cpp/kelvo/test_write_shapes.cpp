/*
 * Runs short SQL texts through the scanners of kelvo::sql_scan and compares the pieces they cut
 * out with expected ones. The tests are tables of cases: a UTF-8 literal goes through u32 into the
 * scanner's text type, and the pieces come back through u8 before the comparison, so expectations
 * can be written as plain strings. The cases pin down edge behaviour as well as ordinary
 * statements: blanks, quotes, semicolons, line breaks, letters past ASCII and unfinished input.
 * The SQL text is streamed into the checks so that a failure names its case.
 */
#include "kelvo/database/proxy/write_shapes.hpp"
#include "utf32.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace ss = kelvo::sql_scan;
using kelvo_test::u32;
using kelvo_test::u8;

// Each case's answer is what the proxy module's pattern of the same purpose gives for it.

namespace {

// The pieces expected from INSERT ... VALUES. An absent column list is nullopt, which is a
// different answer from a list holding only blanks, expected as " ".
struct InsertValues {
	std::string table;
	std::optional<std::string> columns;
	std::string values;
};
struct InsertSelect {
	std::string table;
	std::optional<std::string> columns;
	std::string query;
};
struct DeleteWhere {
	std::string table, predicate;
};
struct UpdateWhere {
	std::string table, assignments, predicate;
};
struct Equality {
	std::string column, value;
};
// insert is true for an INSERT and false for a DELETE; an UPDATE is expected to give no match at
// all.
struct ReturningTarget {
	bool insert;
	std::string table;
};
// The qualifier is expected as written, quotes included, while table and alias are expected
// without their quotes.
struct UpdateTarget {
	std::optional<std::string> qualifier;
	std::string table;
	std::optional<std::string> alias;
};
// ref is the whole reference as the SQL spells it, and table is its last name unquoted: main."t"
// gives ref main."t" and table t.
struct TableRef {
	std::string ref, table;
};

// Keeps an absent piece apart from an empty one, so a scanner that returns "" where it should
// return nothing fails the comparison.
std::optional<std::string> u8_or_none(const std::optional<ss::Text> &t) {
	return t ? std::optional<std::string>(u8(*t)) : std::nullopt;
}

std::vector<std::string> u8s(const std::vector<ss::Text> &texts) {
	std::vector<std::string> out;
	for (const auto &t : texts) {
		out.push_back(u8(t));
	}
	return out;
}

template <class Want>
struct Case {
	const char *sql;
	// nullopt means the scanner must refuse the text, not that the case is left unchecked.
	std::optional<Want> want;
};

} // namespace

TEST(KelvoWriteShapes, ReadsInsertValuesAsThePatternSearches) {
	// The search is not anchored and needs no word start, so "reinsert into t" matches from its
	// third letter. The blank before VALUES is optional: "tvalues(1)" reads as table t. A trailing
	// semicolon stays in values. A column list needs at least one character, so "()" refuses the
	// match while "(   )" gives a single blank. Case folding lets İ and ı stand for i, and İ is
	// taken in a name, but é is not, so "café" matches nothing.
	for (const auto &k : std::vector<Case<InsertValues>>{
	         {"INSERT INTO t VALUES (1, 'a')", InsertValues{"t", std::nullopt, "(1, 'a')"}},
	         {"INSERT INTO t (a, b) VALUES ('x', 1), ('y', 2);", InsertValues{"t", "a, b", "('x', 1), ('y', 2);"}},
	         {"INSERT INTO t\nVALUES\n(1)", InsertValues{"t", std::nullopt, "(1)"}},
	         {"insert or replace into \"T\" values (?, ?)", InsertValues{"T", std::nullopt, "(?, ?)"}},
	         {"insert or ignore into t(  a  ) values(1)", InsertValues{"t", "a", "(1)"}},
	         {"insert into t (   ) values (1)", InsertValues{"t", " ", "(1)"}},
	         {"insert into tvalues(1)", InsertValues{"t", std::nullopt, "(1)"}},
	         {"reinsert into t values (1)", InsertValues{"t", std::nullopt, "(1)"}},
	         {"insert into İtem values (1)", InsertValues{"İtem", std::nullopt, "(1)"}},
	         {"ınsert ınto Kt values (1)", InsertValues{"Kt", std::nullopt, "(1)"}},
	         {"insert into café values (1)", std::nullopt},
	         {"insert into t select 1", std::nullopt},
	         {"INSERT INTO t () VALUES (1)", std::nullopt},
	         {"insert into t values 1", std::nullopt},
	     }) {
		auto m = ss::search_insert_values(u32(k.sql));
		// ASSERT rather than EXPECT, because the checks below read k.want whenever m holds a
		// value; a mismatch here would have them read an empty optional. It also ends the test, so
		// later cases do not run after such a failure.
		ASSERT_EQ(m.has_value(), k.want.has_value()) << k.sql;
		if (m) {
			EXPECT_EQ(u8(m->table), k.want->table) << k.sql;
			EXPECT_EQ(u8_or_none(m->columns), k.want->columns) << k.sql;
			EXPECT_EQ(u8(m->values), k.want->values) << k.sql;
		}
	}
}

TEST(KelvoWriteShapes, ReadsInsertSelectAsThePatternSearches) {
	// One closing semicolon and the blanks around it are cut from the query, and only one: "select
	// 1; ;" keeps "select 1;". Something must follow SELECT and its blank, so when only blanks or
	// a semicolon are left they are kept to fill that place, as in "select ;".
	for (const auto &k : std::vector<Case<InsertSelect>>{
	         {"INSERT INTO t SELECT * FROM u;", InsertSelect{"t", std::nullopt, "SELECT * FROM u"}},
	         {"insert into t (a) select a from u where x = 1 ;  ",
			  InsertSelect{"t", "a", "select a from u where x = 1"}},
	         {"insert into tselect 1", InsertSelect{"t", std::nullopt, "select 1"}},
	         {"insert into t select   ", InsertSelect{"t", std::nullopt, "select   "}},
	         {"insert into t select ;", InsertSelect{"t", std::nullopt, "select ;"}},
	         {"insert into t select 1; ;", InsertSelect{"t", std::nullopt, "select 1;"}},
	         {"INSERT INTO t VALUES (1)", std::nullopt},
	         {"insert into ſ select\n1\n", InsertSelect{"ſ", std::nullopt, "select\n1"}},
	     }) {
		auto m = ss::search_insert_select(u32(k.sql));
		ASSERT_EQ(m.has_value(), k.want.has_value()) << k.sql;
		if (m) {
			EXPECT_EQ(u8(m->table), k.want->table) << k.sql;
			EXPECT_EQ(u8_or_none(m->columns), k.want->columns) << k.sql;
			EXPECT_EQ(u8(m->query), k.want->query) << k.sql;
		}
	}
}

TEST(KelvoWriteShapes, ReadsDeleteAndUpdateWhere) {
	// The predicate may not run over a line break: "a = 1\nAND b = 2" is refused, though a final
	// line break is dropped. A qualified name such as a.t is refused too. With only blanks after
	// WHERE the predicate is one blank, not empty.
	for (const auto &k : std::vector<Case<DeleteWhere>>{
	         {"DELETE FROM t WHERE a = 1 AND b = 'x';", DeleteWhere{"t", "a = 1 AND b = 'x'"}},
	         {"DELETE FROM t WHERE a = 1\nAND b = 2", std::nullopt},
	         {"delete from \"t\" where a = 1\n", DeleteWhere{"t", "a = 1"}},
	         {"delete from t where   ", DeleteWhere{"t", " "}},
	         {"DELETE FROM t", std::nullopt},
	         {"delete from a.t where x = 1", std::nullopt},
	         {"x; delete from İ where a=1", DeleteWhere{"İ", "a=1"}},
	     }) {
		auto m = ss::search_delete_where(u32(k.sql));
		ASSERT_EQ(m.has_value(), k.want.has_value()) << k.sql;
		if (m) {
			EXPECT_EQ(u8(m->table), k.want->table) << k.sql;
			EXPECT_EQ(u8(m->predicate), k.want->predicate) << k.sql;
		}
	}
	// An UPDATE with a FROM before its WHERE must not match, as its predicate reaches into another
	// table. The line may break before WHERE but not inside the assignments. The "where" within
	// 'somewhere' does not split the text, and a WHERE with nothing after it is refused.
	for (const auto &k : std::vector<Case<UpdateWhere>>{
	         {"UPDATE t SET a = 1, b = 'z' WHERE id = 3", UpdateWhere{"t", "a = 1, b = 'z'", "id = 3"}},
	         {"UPDATE t SET a = u.x FROM u WHERE t.id = u.id", std::nullopt},
	         {"UPDATE t SET a = 1\nWHERE b = 2;", UpdateWhere{"t", "a = 1", "b = 2"}},
	         {"update t set note = 'somewhere' where id = 1", UpdateWhere{"t", "note = 'somewhere'", "id = 1"}},
	         {"update t set a = 1 where", std::nullopt},
	         {"UPDATE t SET a\n= 1 WHERE b = 2", std::nullopt},
	         {"update ıd set ſ = 1 where K = 2", UpdateWhere{"ıd", "ſ = 1", "K = 2"}},
	     }) {
		auto m = ss::search_update_where(u32(k.sql));
		ASSERT_EQ(m.has_value(), k.want.has_value()) << k.sql;
		if (m) {
			EXPECT_EQ(u8(m->table), k.want->table) << k.sql;
			EXPECT_EQ(u8(m->assignments), k.want->assignments) << k.sql;
			EXPECT_EQ(u8(m->predicate), k.want->predicate) << k.sql;
		}
	}
}

// The equality compares letter case exactly: a letter past ASCII names no column.
TEST(KelvoWriteShapes, ReadsEqualitiesAndSplitsOnAnd) {
	// The first equals sign splits, so "a=b=c" gives b=c and "a == 1" gives "= 1". Outer blanks
	// are trimmed, but the value needs one character, so "a = " keeps a blank. Quotes around the
	// column are dropped, and a hyphen may be part of its name.
	for (const auto &k : std::vector<Case<Equality>>{
	         {" ID = 5 ", Equality{"ID", "5"}},
	         {"\"Col\" = 5", Equality{"Col", "5"}},
	         {"a = ", Equality{"a", " "}},
	         {"a =  ", Equality{"a", " "}},
	         {"a=b=c", Equality{"a", "b=c"}},
	         {"a = 'x\ny'", std::nullopt},
	         {"İd = 1", std::nullopt},
	         {"a-b_1 = ?", Equality{"a-b_1", "?"}},
	         {"= 1", std::nullopt},
	         {"a == 1", Equality{"a", "= 1"}},
	     }) {
		auto m = ss::match_equality(u32(k.sql));
		ASSERT_EQ(m.has_value(), k.want.has_value()) << k.sql;
		if (m) {
			EXPECT_EQ(u8(m->column), k.want->column) << k.sql;
			EXPECT_EQ(u8(m->value), k.want->value) << k.sql;
		}
	}
	struct Split {
		const char *sql;
		std::vector<std::string> pieces;
	};
	// AND splits only with blanks on both sides, tabs and line breaks included. A match uses up
	// its blanks: in "a and  and b" the first AND takes both that follow it, leaving none before
	// the second, so the second stays in the piece "and b". A leading AND yields an empty first
	// piece.
	for (const auto &k : std::vector<Split>{
	         {"a = 1 AND b = 2", {"a = 1", "b = 2"}},
	         {"a and  and b", {"a", "and b"}},
	         {" and x", {"", "x"}},
	         {"a\tAND\nb", {"a", "b"}},
	         {"band and", {"band and"}},
	         {"a andb", {"a andb"}},
	         {"a AND", {"a AND"}},
	     }) {
		EXPECT_EQ(u8s(ss::split_and(u32(k.sql))), k.pieces) << k.sql;
	}
}

TEST(KelvoWriteShapes, ReadsTheTableAWriteNames) {
	// Qualifiers are dropped and the last name of the dotted chain is the table. Blanks may stand
	// after a dot, so "a.b. values" reads on and names the table "values".
	for (const auto &k : std::vector<Case<ReturningTarget>>{
	         {" INSERT OR IGNORE INTO main.t VALUES (1)", ReturningTarget{true, "t"}},
	         {"delete from t where a = 1", ReturningTarget{false, "t"}},
	         {"insert into a.b. values", ReturningTarget{true, "values"}},
	         {"insert into \"a\".\"b\".\"c\"", ReturningTarget{true, "c"}},
	         {"update t set a = 1", std::nullopt},
	         {"insert into é", std::nullopt},
	     }) {
		auto m = ss::match_returning_target(u32(k.sql));
		ASSERT_EQ(m.has_value(), k.want.has_value()) << k.sql;
		if (m) {
			EXPECT_EQ(m->insert, k.want->insert) << k.sql;
			EXPECT_EQ(u8(m->table), k.want->table) << k.sql;
		}
	}
	// SET must be a whole word, so "SETx" gives no match. After AS the word set can itself be the
	// alias, provided another SET follows; in "t SET a = 1" it is the keyword and there is no
	// alias.
	for (const auto &k : std::vector<Case<UpdateTarget>>{
	         {"UPDATE main.t AS x SET a = 1", UpdateTarget{"main", "t", "x"}},
	         {"UPDATE t x SET a = 1", UpdateTarget{std::nullopt, "t", "x"}},
	         {"UPDATE t SET a = 1", UpdateTarget{std::nullopt, "t", std::nullopt}},
	         {"UPDATE a.b.t SET a = 1", UpdateTarget{"a.b", "t", std::nullopt}},
	         {"update t as set set a = 1", UpdateTarget{std::nullopt, "t", "set"}},
	         {"UPDATE \"s\".\"t\" \"x\" SET a = 1", UpdateTarget{"\"s\"", "t", "x"}},
	         {"UPDATE t SETx = 1", std::nullopt},
	         {"update t", std::nullopt},
	         {"UPDATE İ.K SET a = 1", UpdateTarget{"İ", "K", std::nullopt}},
	     }) {
		auto m = ss::match_update_target(u32(k.sql));
		ASSERT_EQ(m.has_value(), k.want.has_value()) << k.sql;
		if (m) {
			EXPECT_EQ(u8_or_none(m->qualifier), k.want->qualifier) << k.sql;
			EXPECT_EQ(u8(m->table), k.want->table) << k.sql;
			EXPECT_EQ(u8_or_none(m->alias), k.want->alias) << k.sql;
		}
	}
	// A reference takes at most three names: a.b.c.d is cut to a.b.c, and the table is then c, not
	// d.
	for (const auto &k : std::vector<Case<TableRef>>{
	         {"INSERT INTO main.\"t\" VALUES (1)", TableRef{"main.\"t\"", "t"}},
	         {"delete from t", TableRef{"t", "t"}},
	         {"update s.t set a = 1", TableRef{"s.t", "t"}},
	         {"select 1", std::nullopt},
	         {"update  a.b.c.d set", TableRef{"a.b.c", "c"}},
	     }) {
		auto m = ss::match_write_ref(u32(k.sql));
		ASSERT_EQ(m.has_value(), k.want.has_value()) << k.sql;
		if (m) {
			EXPECT_EQ(u8(m->ref), k.want->ref) << k.sql;
			EXPECT_EQ(u8(m->table), k.want->table) << k.sql;
		}
	}
}

TEST(KelvoWriteShapes, ReadsTheTableAWriteOfTheWholeTableNames) {
	// TABLE is optional after TRUNCATE, so "truncate table" names a table called table. A CREATE
	// TABLE counts only with OR REPLACE or AS SELECT; a plain one with column definitions does
	// not. COPY counts when it reads FROM a file, not when it writes TO one.
	for (const auto &k : std::vector<Case<TableRef>>{
	         {"TRUNCATE TABLE main.t", TableRef{"main.t", "t"}},
	         {"truncate table", TableRef{"table", "table"}},
	         {"truncate t x", std::nullopt},
	         {"DROP TABLE IF EXISTS t;", TableRef{"t", "t"}},
	         {"CREATE OR REPLACE TABLE t (a INT)", TableRef{"t", "t"}},
	         {"CREATE TABLE t AS SELECT 1", TableRef{"t", "t"}},
	         {"create temp table if not exists t as select 1", TableRef{"t", "t"}},
	         {"CREATE TABLE t (a INT)", std::nullopt},
	         {"COPY t FROM 'f.csv'", TableRef{"t", "t"}},
	         {"copy t(a, b) from 'f'", TableRef{"t", "t"}},
	         {"copy \"s\".t to 'f'", std::nullopt},
	         {"create or replace temporary table t as select 1", TableRef{"t", "t"}},
	     }) {
		auto m = ss::match_whole_table_write(u32(k.sql));
		ASSERT_EQ(m.has_value(), k.want.has_value()) << k.sql;
		if (m) {
			EXPECT_EQ(u8(m->ref), k.want->ref) << k.sql;
			EXPECT_EQ(u8(m->table), k.want->table) << k.sql;
		}
	}
}

TEST(KelvoWriteShapes, TellsUpsertsThatUpdate) {
	struct Upsert {
		const char *sql;
		bool updates;
	};
	// DO UPDATE must belong to the conflict clause of the same statement, so an update after a
	// semicolon does not count. INSERT OR REPLACE counts without any conflict clause, while OR
	// IGNORE does not.
	for (const auto &k : std::vector<Upsert>{
	         {"INSERT INTO t VALUES (1) ON CONFLICT DO NOTHING", false},
	         {"INSERT INTO t VALUES (1) ON CONFLICT (a) DO UPDATE SET b = 2", true},
	         {"insert into t values (1) on conflict do nothing; update x set do update", false},
	         {"insert into t values (1) on\nconflict\ndo\nupdate set a = 1", true},
	         {"insert or replace into t values (1)", true},
	         {"insert or ignore into t values (1)", false},
	         {"reinsert or replace", false}, // INSERT as a whole word only
	         {"INSERT INTO t VALUES (1) ON CONFLICTS DO UPDATE", false},
	         {"ınsert or replace into t values (1)", true},
	     }) {
		EXPECT_EQ(ss::upsert_updates(u32(k.sql)), k.updates) << k.sql;
	}
}

// The words are found anywhere, and count only where they start outside literals; every one
// counts when a literal does not end.
TEST(KelvoWriteShapes, FindsWritesFromAndReturningOutsideLiterals) {
	struct Targets {
		const char *sql;
		std::vector<std::string> tables;
	};
	// Tables are expected in the order of the text, one for each write found, without qualifier or
	// quotes. Here the verb must start a word, unlike in search_insert_values: "xinsert" gives
	// nothing. A doubled quote stays inside its literal, so 'it''s' ends before the insert that
	// follows.
	for (const auto &k : std::vector<Targets>{
	         {"INSERT INTO t VALUES ('update u set a = 1')", {"t"}},
	         {"insert into a.b.t select 1; update \"s\".\"u\" set x = 1; delete from v", {"t", "u", "v"}},
	         {"update set set a = 1", {}},
	         {"update t", {}}, // an UPDATE's table wants a blank after it
	         {"xinsert into t values (1)", {}},
	         {"insert into İtem values (1)", {"İtem"}},
	         {"insert into café values (1)", {"caf"}}, // a name ends at a letter past ASCII
	         {"select 'it''s'; insert into t values ('", {"t"}},
	     }) {
		EXPECT_EQ(u8s(ss::write_targets_outside_literals(u32(k.sql))), k.tables) << k.sql;
	}
	struct Word {
		const char *sql;
		bool found;
	};
	// A FROM inside parentheses belongs to a subquery and does not count, nor does one that is
	// part of a longer word such as afrom.
	for (const auto &k : std::vector<Word>{
	         {"UPDATE t SET a = 1 FROM u WHERE t.id = u.id", true},
	         {"UPDATE t SET note='from me', a = (SELECT 1 FROM u) WHERE id = 1", false},
	         {"UPDATE t SET a = 'from", true}, // unterminated: read conservatively
	         {"UPDATE t SET afrom = 1", false},
	     }) {
		EXPECT_EQ(ss::from_at_top_level(u32(k.sql)), k.found) << k.sql;
	}
	for (const auto &k : std::vector<Word>{
	         {"DELETE FROM t WHERE a = 1 RETURNING *", true},
	         {"INSERT INTO t VALUES ('returning')", false},
	         {"INSERT INTO t VALUES (1) RETURNİNG a", true},
	         {"INSERT INTO t VALUES ('x) returning a", true},
	         {"insert into returnings values (1)", false},
	     }) {
		EXPECT_EQ(ss::returning_outside_literals(u32(k.sql)), k.found) << k.sql;
	}
}

TEST(KelvoWriteShapes, NamesTheViewsATextCreates) {
	struct Views {
		const char *sql;
		bool mentions;
		std::vector<std::string> names;
	};
	// A text can mention view creation and still give no names, when the first argument is an
	// empty literal or not a literal at all. Empty names therefore do not mean that no view is
	// created. Names keep their letter case and their letters past ASCII, though the function name
	// is matched in any case.
	for (const auto &k : std::vector<Views>{
	         {"SELECT vesk_create_incremental_view('v1', 'select 1')", true, {"v1"}},
	         {"select VESK_CREATE_INCREMENTAL_VIEW_RECURSIVE ( 'Reach' , '...'); select "
			  "vesk_create_incremental_view('b', '')",
			  true,
			  {"Reach", "b"}},
	         {"select vesk_create_incremental_view('', 'x')", true, {}},
	         {"select vesk_create_incremental_view(name, 'x')", true, {}},
	         {"select vesk_create_incremental_view('straße', 'x')", true, {"straße"}},
	         {"select vesk_fivm_propagate('v', 't', 1, ['a'])", false, {}},
	     }) {
		ss::Text sql = u32(k.sql);
		EXPECT_EQ(ss::mentions_view_creation(sql), k.mentions) << k.sql;
		EXPECT_EQ(u8s(ss::created_view_names(sql)), k.names) << k.sql;
	}
}

TEST(KelvoWriteShapes, ReadsValuesRowsAndColumnLists) {
	struct Rows {
		const char *values;
		std::vector<std::vector<std::string>> rows;
	};
	// Commas inside quotes or nested parentheses do not split a row. Quotes are removed and a
	// doubled quote becomes one, so a literal 'a' and a bare a come out alike. The closing
	// semicolon that search_insert_values leaves in values is passed over. A row that never closes
	// gives no rows.
	for (const auto &k : std::vector<Rows>{
	         {"(1, 'a')", {{"1", "a"}}},
	         {"('x', 1), ('y', 2);", {{"x", "1"}, {"y", "2"}}},
	         {"('it''s', \"q\"),\n  (?, NULL)", {{"it's", "q"}, {"?", "NULL"}}},
	         {"('a,b', (1, 2))", {{"a,b", "(1, 2)"}}},
	         {"('naïve', 'é')", {{"naïve", "é"}}},
	         {"(1, 'a'", {}},
	     }) {
		std::vector<std::vector<std::string>> got;
		for (const auto &row : ss::values_rows(u32(k.values))) {
			got.push_back(u8s(row));
		}
		EXPECT_EQ(got, k.rows) << k.values;
	}
	// Takes the list without its parentheses, the form in which search_insert_values returns
	// columns. Here ü is kept as a name.
	EXPECT_EQ(u8s(ss::column_list_names(u32("a, \"B c\" ,ü"))), (std::vector<std::string>{"a", "B c", "ü"}));
	// U+3000 is the ideographic space, so stripping must go past ASCII blanks; the blank between a
	// and b stays.
	EXPECT_EQ(u8(ss::stripped(u32("\u3000 a b\n"))), "a b");
}
