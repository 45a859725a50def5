/*
 * Pins how the SQL scanner reads statement text without a full parser: where literals end, how
 * text splits into statements, tuples and clauses, and what a statement writes, defines or
 * controls. The tests start with character classes and literals, on which the rest is built, and
 * go on to whole statements and the single-pass facts that stand in for several scanners. Most
 * texts go in as UTF-32, so offsets count code points. Many cases fix what happens to text that
 * cannot be read to its end, where some functions give nothing and others take the cautious
 * answer.
 */
#include "kelvo/database/proxy/sql_scan.hpp"
#include "utf32.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace ss = kelvo::sql_scan;
using kelvo_test::u32;
using kelvo_test::u8;

namespace {

// Turns a list of pieces back into UTF-8, so that a failed comparison prints readable text.
std::vector<std::string> u8s(const std::vector<ss::Text> &texts) {
	std::vector<std::string> out;
	for (const auto &t : texts) {
		out.push_back(u8(t));
	}
	return out;
}

} // namespace

// Word characters and blanks past ASCII follow `re`: letters and numeric characters are word
// characters, combining marks and the zero-width space are neither.
TEST(KelvoSqlScan, ClassifiesCharactersAsReDoes) {
	struct Case {
		char32_t c;
		bool word, space;
	};
	for (Case k : std::vector<Case>{
	         {U'a', true, false},    {U'Z', true, false},     {U'7', true, false},     {U'_', true, false},
	         {U'$', false, false},   {U'\x1f', false, true},  {U'\v', false, true},    {0xe9, true, false},
	         {0xdf, true, false},    {0x416, true, false},    {0x4e2d, true, false},   {0x663, true, false},
	         {0xb2, true, false},    {0xbd, true, false},     {0xaa, true, false},     {0x301, false, false},
	         {0xd7, false, false},   {0x200b, false, false},  {0xa0, false, true},     {0x85, false, true},
	         {0x2028, false, true},  {0x3000, false, true},   {0x1680, false, true},   {0xfeff, false, false},
	         {0x20000, true, false}, {0x1f600, false, false}, {0x10ffff, false, false}}) {
		// The cast is needed because C++20 streams refuse a char32_t; with std::hex a failure then
		// shows the code point as it is written in the table.
		EXPECT_EQ(ss::is_word_char(k.c), k.word) << std::hex << static_cast<unsigned>(k.c);
		EXPECT_EQ(ss::is_space(k.c), k.space) << std::hex << static_cast<unsigned>(k.c);
	}
}

TEST(KelvoSqlScan, SkipsEveryKindOfLiteral) {
	struct Case {
		const char *sql;
		size_t at;
		// Holds the offset just past the literal and whether it was closed, or nothing if no
		// literal starts at that position.
		std::optional<std::pair<size_t, bool>> literal;
	};
	for (const Case &k : std::vector<Case>{
	         {"x = 'it''s'", 4, {{11, true}}},
	         {R"(E'a\'b')", 1, {{7, true}}},
	         {R"('a\'b')", 0, {{4, true}}},   // only an E'' string escapes with a backslash
	         {R"(xe'a\'b')", 2, {{6, true}}}, // e closing a word opens no escape string
	         {R"(éE'a\'b')", 2, {{6, true}}}, // nor after a letter past ASCII
	         {R"(E'abc\)", 1, {{6, false}}},
	         {"$$it's$$", 0, {{8, true}}},
	         {"$tag$ x $TAG$", 0, {{13, false}}}, // tags compare exactly
	         {"$a_1$;$a_1$ y", 0, {{11, true}}},
	         {"$1", 0, std::nullopt},
	         {"$é$x$é$", 0, std::nullopt}, // a tag is ASCII
	         {R"("a""b" c)", 0, {{6, true}}},
	         {R"("naïve")", 0, {{7, true}}}, // offsets count code points
	         {"abc", 1, std::nullopt},
	     }) {
		auto lit = ss::skip_literal(u32(k.sql), k.at);
		// Stops the test on a mismatch, so the comparisons below never read an empty optional.
		ASSERT_EQ(lit.has_value(), k.literal.has_value()) << k.sql;
		if (lit) {
			EXPECT_EQ(lit->end, k.literal->first) << k.sql;
			EXPECT_EQ(lit->terminated, k.literal->second) << k.sql;
		}
	}
}

TEST(KelvoSqlScan, SplitsStatementsOutsideLiteralsAndParentheses) {
	struct Case {
		const char *sql;
		std::vector<std::string> pieces;
	};
	// Pieces keep their blanks, and a closing semicolon leaves an empty last piece, so "a;" gives
	// two. The semicolon inside the macro's parentheses splits nothing, and after an unclosed
	// quote the rest of the text stays in one piece.
	for (const Case &k : std::vector<Case>{
	         {"", {""}},
	         {"a;", {"a", ""}},
	         {"SELECT 'a;b'; SELECT \"c;d\"", {"SELECT 'a;b'", " SELECT \"c;d\""}},
	         {"SELECT $$x;y$$;SELECT $q$;$q$", {"SELECT $$x;y$$", "SELECT $q$;$q$"}},
	         {"SELECT E'\\';'; x", {"SELECT E'\\';'", " x"}},
	         {"CREATE MACRO m() AS (SELECT 1; 2); y", {"CREATE MACRO m() AS (SELECT 1; 2)", " y"}},
	         {"SELECT 'é;'; ü", {"SELECT 'é;'", " ü"}},
	         {"SELECT 'open; x", {"SELECT 'open; x"}},
	     }) {
		EXPECT_EQ(u8s(ss::split_statements(u32(k.sql))), k.pieces) << k.sql;
	}
}

TEST(KelvoSqlScan, ScansPositionsOutsideLiteralsWithDepth) {
	ss::Scan scan = ss::scan_outside_literals(u32("f('x')"));
	ASSERT_TRUE(scan.complete);
	std::vector<std::pair<size_t, long>> got;
	for (auto p : scan.positions) {
		got.emplace_back(p.index, p.depth);
	}
	// The literal at 2 to 4 is skipped. An opening parenthesis already counts itself, so it has
	// depth 1, while the closing one is back at 0.
	EXPECT_EQ(got, (std::vector<std::pair<size_t, long>>{{0, 0}, {1, 1}, {5, 0}}));
	EXPECT_FALSE(ss::scan_outside_literals(u32("a = 'b")).complete);
	// Six positions remain: the é, the equals sign, the semicolon and three blanks; the literal
	// gives none.
	EXPECT_EQ(ss::scan_outside_literals(u32("é = 'ü' ;")).positions.size(), 6u);
}

TEST(KelvoSqlScan, FindsWholeWordsInAnyCase) {
	struct Case {
		const char *stmt;
		size_t at;
		bool hit;
	};
	// Both neighbours of the word are checked, so an underscore or an é before it, or an é after
	// it, makes it part of a longer name. Text shorter than the word is simply no match.
	for (const Case &k : std::vector<Case>{
	         {"UPDATE t", 0, true},
	         {"updated", 0, false},
	         {"x_update y", 2, false},
	         {"éupdate", 1, false},
	         {"update\u00e9", 0, false},
	         {"update\u0301", 0, true}, // a combining mark is no word character
	         {"up", 0, false},
	         {"(UpDaTe)", 1, true},
	     }) {
		EXPECT_EQ(ss::word_at(u32(k.stmt), k.at, U"update"), k.hit) << k.stmt;
	}
	// Lower case maps İ to i and the Kelvin sign to k; the dotless ı stays itself.
	EXPECT_TRUE(ss::word_at(u32("İNSERT"), 0, U"insert"));
	// This differs from the statement tests further down, where the dotless ı does match i. The
	// two ways of comparing must not be merged.
	EXPECT_FALSE(ss::word_at(u32("ınsert"), 0, U"insert"));
	EXPECT_TRUE(ss::word_at(u32("\u212aEY"), 0, U"key"));
}

TEST(KelvoSqlScan, StripsLeadingCommonTableExpressions) {
	struct Case {
		const char *stmt, *stripped;
	};
	// The leading WITH part is dropped only when a write follows it. Before a SELECT the whole
	// text comes back with its blanks, even if a DELETE stands inside the parentheses or a quoted
	// name reads "update". An unclosed literal also leaves the text as it was.
	for (const Case &k : std::vector<Case>{
	         {"WITH doomed AS (SELECT 1) DELETE FROM t", "DELETE FROM t"},
	         {"  with x AS (SELECT 'delete') insert INTO t SELECT * FROM x", "insert INTO t SELECT * FROM x"},
	         {"WITH x AS (DELETE FROM t RETURNING *) SELECT 1", "WITH x AS (DELETE FROM t RETURNING *) SELECT 1"},
	         {"WITH \"update\" AS (SELECT 1) SELECT * FROM \"update\"",
			  "WITH \"update\" AS (SELECT 1) SELECT * FROM \"update\""},
	         {"WITH x AS (SELECT 'open) DELETE FROM t", "WITH x AS (SELECT 'open) DELETE FROM t"},
	         {"  SELECT 1", "  SELECT 1"},
	         {"WITHOUT x DELETE", "DELETE"}, // the lead word is tested as text, as the shape always did
	     }) {
		EXPECT_EQ(u8(ss::strip_leading_ctes(u32(k.stmt))), k.stripped) << k.stmt;
	}
}

TEST(KelvoSqlScan, SeesCommentsAndReturningOnlyOutsideLiterals) {
	struct Case {
		const char *stmt;
		bool seen;
	};
	// The two minus signs in 1 - -1 are parted by a blank and start no comment. RETURNING counts
	// in any case but only as a whole word, so xreturning and returningé do not.
	for (const Case &k : std::vector<Case>{
	         {"SELECT '--x', '/*y*/'", false},
	         {"SELECT \"--a\" FROM t", false},
	         {"SELECT $$ -- $$", false},
	         {"SELECT 1 -- trailing", true},
	         {"SELECT /* inline */ 1", true},
	         {"SELECT 1 - -1", false},
	         {"INSERT INTO t VALUES (1) RETURNING id", true},
	         {"INSERT INTO t VALUES (1) returning\tid", true},
	         {"INSERT INTO t SELECT \"returning\" FROM u", false},
	         {"INSERT INTO t SELECT xreturning FROM u", false},
	         {"INSERT INTO t SELECT returningé FROM u", false},
	         {"INSERT INTO t VALUES ('open", true}, // unreadable text stays conservative
	     }) {
		EXPECT_EQ(ss::has_comment_or_returning_outside_literals(u32(k.stmt)), k.seen) << k.stmt;
	}
}

TEST(KelvoSqlScan, SplitsAtTheTopLevelWhere) {
	struct Case {
		const char *stmt;
		std::optional<std::string> before, predicate;
		// Counts the question marks before WHERE and outside literals, which tells how many
		// parameters come ahead of those in the predicate.
		size_t placeholders;
	};
	// In the first case one question mark is inside a literal and the other follows WHERE, so the
	// count is 0; the second has two in SET. A WHERE inside parentheses is not the top-level one,
	// and without a top-level one the whole text is the first part. An unclosed literal gives
	// neither part.
	for (const Case &k : std::vector<Case>{
	         {"UPDATE t SET a = 'where ?' WHERE b = ?", "UPDATE t SET a = 'where ?' ", " b = ?", 0},
	         {"UPDATE t SET a = ?, c = ? where b = ?", "UPDATE t SET a = ?, c = ? ", " b = ?", 2},
	         {"DELETE FROM t WHERE x IN (SELECT y FROM u WHERE z)", "DELETE FROM t ", " x IN (SELECT y FROM u WHERE z)",
			  0},
	         {"UPDATE t SET a = (SELECT 1 WHERE TRUE)", "UPDATE t SET a = (SELECT 1 WHERE TRUE)", std::nullopt, 0},
	         {"UPDATE nowhere SET wherever = 1", "UPDATE nowhere SET wherever = 1", std::nullopt, 0},
	         {"UPDATE \"where\" SET a = 1 WHERE\tb", "UPDATE \"where\" SET a = 1 ", "\tb", 0},
	         {"UPDATE t SET a = 'open WHERE b", std::nullopt, std::nullopt, 0},
	     }) {
		ss::WhereSplit split = ss::split_top_level_where(u32(k.stmt));
		EXPECT_EQ(split.before ? std::optional(u8(*split.before)) : std::nullopt, k.before) << k.stmt;
		EXPECT_EQ(split.predicate ? std::optional(u8(*split.predicate)) : std::nullopt, k.predicate) << k.stmt;
		EXPECT_EQ(split.placeholders, k.placeholders) << k.stmt;
	}
}

TEST(KelvoSqlScan, SplitsValuesAndTuples) {
	EXPECT_EQ(u8s(ss::split_top_level_commas(u32("'a,b', f(1, 2), \"x,y\", 3"))),
	          (std::vector<std::string>{"'a,b'", " f(1, 2)", " \"x,y\"", " 3"}));
	EXPECT_EQ(u8s(ss::split_top_level_commas(u32("'it''s, fine', 2"))),
	          (std::vector<std::string>{"'it''s, fine'", " 2"}));
	// An unclosed literal swallows the comma, so the text stays one piece.
	EXPECT_EQ(u8s(ss::split_top_level_commas(u32("'open, 2"))), (std::vector<std::string>{"'open, 2"}));

	struct Case {
		const char *text;
		// Nothing means the text is no readable tuple, which is not the same as an empty list, the
		// result for "()".
		std::optional<std::vector<std::string>> items;
	};
	// The text must start with a parenthesis and the matching one must be found outside literals;
	// what follows it, such as AS t, is ignored. Inner tuples stay whole, and items keep their
	// blanks.
	for (const Case &k : std::vector<Case>{
	         {"(1, 'a)', (2, 3))", {{"1", " 'a)'", " (2, 3)"}}},
	         {"()", {{}}},
	         {"(\u3000)", {{}}},
	         {"(1, 2) AS t", {{"1", " 2"}}},
	         {"(1, 'open)", std::nullopt},
	         {"(1, 2", std::nullopt},
	         {"1, 2", std::nullopt},
	         {"", std::nullopt},
	     }) {
		auto items = ss::split_sql_tuple(u32(k.text));
		ASSERT_EQ(items.has_value(), k.items.has_value()) << k.text;
		if (items) {
			EXPECT_EQ(u8s(*items), *k.items) << k.text;
		}
	}

	struct Unquote {
		const char *token, *value;
	};
	// Outer blanks go, the no-break space included, and doubled quotes become single. The quotes
	// are removed only as a matching pair, so 'a" stays as it is, and so does a lone quote, which
	// cannot both open and close.
	for (const Unquote &k : std::vector<Unquote>{{" 'it''s' ", "it's"},
	                                             {"\"a\"\"b\"", "a\"b"},
	                                             {"\u00a0'ü'\u00a0", "ü"},
	                                             {"42", "42"},
	                                             {"'a\"", "'a\""},
	                                             {"'", "'"}}) {
		EXPECT_EQ(u8(ss::unquote_sql_literal(u32(k.token))), k.value) << k.token;
	}
}

TEST(KelvoSqlScan, ReadsAddedColumns) {
	struct Case {
		const char *stmt;
		std::optional<std::pair<std::string, std::string>> added;
	};
	// Names come back without their quotes. A type must follow the column, so ADD c alone does not
	// match. In ADD column INT the word column is the name: taken as the keyword, it would leave
	// INT as a name with no type. An empty quoted table name is refused.
	for (const Case &k : std::vector<Case>{
	         {"ALTER TABLE t ADD COLUMN c INTEGER", {{"t", "c"}}},
	         {"  alter  table \"my t\"\tadd \"the c\" INT", {{"my t", "the c"}}},
	         {"ALTER TABLE IF EXISTS t ADD COLUMN IF NOT EXISTS c INT", {{"t", "c"}}},
	         {"ALTER TABLE t ADD column INT", {{"t", "column"}}},
	         {"ALTER\u00a0TABLE t ADD c INT", {{"t", "c"}}},
	         {"ALTER TABLE t ADD c", std::nullopt},
	         {"ALTER TABLE t DROP c", std::nullopt},
	         {"ALTER TABLE \"\" ADD c INT", std::nullopt},
	         {"ALTERTABLE t ADD c INT", std::nullopt},
	     }) {
		auto added = ss::match_alter_add_column(u32(k.stmt));
		ASSERT_EQ(added.has_value(), k.added.has_value()) << k.stmt;
		if (added) {
			EXPECT_EQ(u8(added->table), k.added->first) << k.stmt;
			EXPECT_EQ(u8(added->column), k.added->second) << k.stmt;
		}
	}
}

TEST(KelvoSqlScan, ReadsTableDefinitionShapes) {
	struct Case {
		const char *stmt;
		bool plain_create;
		std::optional<std::string> ddl_table;
	};
	// A plain create lists its columns in parentheses, so CREATE TABLE AS is not one although its
	// table is still named. The name is read for tables and views alike and loses its quotes. A
	// qualified name such as t.u gives none, nor does an index.
	for (const Case &k : std::vector<Case>{
	         {"CREATE TABLE t (a INT)", true, "t"},
	         {"create or replace temp table if not exists \"x y\"(a INT)", true, "x y"},
	         {"CREATE TABLE t AS SELECT 1", false, "t"},
	         {"CREATE GLOBAL VIEW v AS SELECT 1", false, "v"},
	         {"DROP TABLE IF EXISTS \"gone\";", false, "gone"},
	         {"DROP VIEW v CASCADE", false, "v"},
	         {"ALTER TABLE t RENAME TO u", false, "t"},
	         {"CREATE INDEX i ON t (a)", false, std::nullopt},
	         {"CREATE TABLE t.u (a INT)", false, std::nullopt},
	         {"SELECT 1", false, std::nullopt},
	     }) {
		EXPECT_EQ(ss::matches_create_table_plain(u32(k.stmt)), k.plain_create) << k.stmt;
		auto table = ss::match_ddl_table(u32(k.stmt));
		EXPECT_EQ(table ? std::optional(u8(*table)) : std::nullopt, k.ddl_table) << k.stmt;
	}
}

// A keyword compares as IGNORECASE compares it: İ and ı match i, K matches k, ſ matches s.
TEST(KelvoSqlScan, ReadsTheFirstWordAsIgnoreCaseDoes) {
	struct Case {
		const char *stmt;
		bool writes, column_safe;
	};
	// The no-break space counts as a leading blank, but the zero-width space does not, and it
	// hides the keyword. An é after INSERT makes another word, while a combining mark does not.
	// Reads such as SELECT are column-safe without being writes; ATTACH and empty text are
	// neither.
	for (const Case &k : std::vector<Case>{
	         {"INSERT INTO t VALUES (1)", true, true},
	         {"  update t SET a = 1", true, true},
	         {"\u00a0DELETE FROM t", true, true},
	         {"\u200bDELETE FROM t", false, false},
	         {"İNSERT INTO t", true, true},
	         {"ınsert INTO t", true, true},
	         {"inſert INTO t", true, true},
	         {"INSERTé INTO t", false, false},
	         {"insert\u0301 INTO t", true, true},
	         {"INSERT_X", false, false},
	         {"SELECT 1", false, true},
	         {"CHEC\u212aPOINT", false, true},
	         {"ATTACH 'x.db'", false, false},
	         {"", false, false},
	     }) {
		EXPECT_EQ(ss::is_write_statement(u32(k.stmt)), k.writes) << k.stmt;
		EXPECT_EQ(ss::matches_column_safe_leading(u32(k.stmt)), k.column_safe) << k.stmt;
	}
	EXPECT_TRUE(ss::writes_whole_table(u32("truncate t")));
	EXPECT_TRUE(ss::writes_whole_table(u32("COPY t FROM 'f.csv'")));
	// The keyword must be a whole word, here as for SET schemata below.
	EXPECT_FALSE(ss::writes_whole_table(u32("COPYING t")));
	EXPECT_TRUE(ss::matches_schema_context(u32("SET search_path = 'x'")));
	EXPECT_TRUE(ss::matches_schema_context(u32("set  SCHEMA 'x'")));
	EXPECT_FALSE(ss::matches_schema_context(u32("SET schemata = 1")));
	EXPECT_TRUE(ss::is_schema_only_ddl(u32("CREATE TABLE t (a INT)")));
	// CREATE TABLE AS fills the table with rows, so it changes more than the schema.
	EXPECT_FALSE(ss::is_schema_only_ddl(u32("CREATE TABLE t AS SELECT 1")));
}

TEST(KelvoSqlScan, ReadsWhatAStatementTextDid) {
	using K = ss::ColumnEffect::Kind;
	struct Effect {
		K kind;
		std::string table, column;
		// Lets EXPECT_EQ compare whole lists of effects, their order included.
		bool operator==(const Effect &) const = default;
	};
	struct Case {
		const char *sql;
		bool writes;
		std::vector<Effect> columns;
	};
	// The write flag follows the first statement alone: ALTER then INSERT gives false, INSERT then
	// DROP gives true. Column effects are gathered from all the statements until one could change
	// anything, such as SET schema or ATTACH; that adds the kind "everything", and the DROP after
	// it is no longer listed. EXPLAIN ANALYZE runs its statement and so has its effects, while
	// plain EXPLAIN has none.
	for (const Case &k : std::vector<Case>{
	         {"INSERT INTO t VALUES (1)", true, {}},
	         {"ALTER TABLE t ADD COLUMN c INT; INSERT INTO t VALUES (1)", false, {{K::added, "t", "c"}}},
	         {"INSERT INTO t VALUES ('a;b'); DROP TABLE \"u;v\";", true, {{K::dropped, "u;v", ""}}},
	         {"DROP TABLE a; SET schema = 'x'; DROP TABLE b", false, {{K::dropped, "a", ""}, {K::everything, "", ""}}},
	         {"ATTACH 'f.db'; DROP TABLE b", false, {{K::everything, "", ""}}},
	         {"EXPLAIN ANALYZE ALTER TABLE t ADD c INT", false, {{K::added, "t", "c"}}},
	         {"EXPLAIN ALTER TABLE t ADD c INT", false, {}},
	         {"SELECT $$; DROP TABLE x$$; ;", false, {}},
	         {"CREATE SEQUENCE s", false, {{K::everything, "", ""}}},
	     }) {
		ss::StatementEffects effects = ss::statement_effects(u32(k.sql));
		EXPECT_EQ(effects.writes, k.writes) << k.sql;
		std::vector<Effect> got;
		for (const auto &c : effects.columns) {
			got.push_back({c.kind, u8(c.table), u8(c.column)});
		}
		EXPECT_EQ(got, k.columns) << k.sql;
	}
}

TEST(KelvoSqlScan, ListsTransactionControlsInTextOrder) {
	using T = ss::TransactionControl;
	struct Case {
		const char *sql;
		std::vector<T> controls;
	};
	// Different spellings map to the same control: START TRANSACTION to begin, END to commit and
	// ABORT to rollback. A control word inside a literal or a comment is not listed, and BEGINNING
	// is another word.
	for (const Case &k : std::vector<Case>{
	         {"BEGIN", {T::begin}},
	         {"begin transaction; INSERT INTO t VALUES (1); COMMIT;", {T::begin, T::commit}},
	         {"START TRANSACTION; SELECT 'commit;'; ABORT", {T::begin, T::rollback}},
	         {"END", {T::commit}},
	         {"ROLLBACK; BEGIN", {T::rollback, T::begin}},
	         {"SELECT 1; -- COMMIT", {}},
	         {"BEGINNING", {}},
	     }) {
		EXPECT_EQ(ss::transaction_controls(u32(k.sql)), k.controls) << k.sql;
	}
}

TEST(KelvoSqlScan, SeesTheEnginesStatementsOutsideLiterals) {
	struct Case {
		const char *sql;
		bool clears, registers;
	};
	// The two answers treat literals differently. Clearing needs the whole function name outside a
	// literal, and an unclosed literal later in the text does not hide it. A registration counts
	// even inside a literal, as the last case shows.
	for (const Case &k : std::vector<Case>{
	         {"SELECT vesk_clear_catalog()", true, false},
	         {"select VESK_CLEAR_CATALOG();", true, false},
	         {"SELECT 'vesk_clear_catalog()'", false, false},
	         {"SELECT x_vesk_clear_catalog()", false, false},
	         {"SELECT vesk_clear_catalog_now()", false, false},
	         {"SELECT 'a', vesk_clear_catalog() FROM t WHERE x = 'open", true, false},
	         {"SELECT vesk_register('x')", false, true},
	         {"SELECT * FROM VESK_FIVM('v')", false, true},
	         {"SELECT 'vesk_create_incremental_view'", false, true},
	     }) {
		EXPECT_EQ(ss::clears_catalog(u32(k.sql)), k.clears) << k.sql;
		EXPECT_EQ(ss::mentions_view_registration(u32(k.sql)), k.registers) << k.sql;
	}
}

TEST(KelvoSqlScan, TellsQuietReadsAndSeveralStatements) {
	struct Case {
		const char *sql;
		bool quiet, several;
	};
	// The test for several statements does not look into literals, so SELECT ';' counts as several
	// and loses its quiet state. Semicolons and blanks at the end do not count. Any mention of
	// vesk, in any case or place, and any character past ASCII also make a read not quiet.
	for (const Case &k : std::vector<Case>{
	         {"SELECT 1", true, false},
	         {"  from t;; \n", true, false},
	         {"PRAGMA version", true, false},
	         {"SELECT 1; SELECT 2", false, true},
	         {"SELECT ';'", false, true},
	         {"SELECT vesk_fivm('v')", false, false},
	         {"SELECT 'VeSk'", false, false},
	         {"SELECT 'é'", false, false},
	         {"INSERT INTO t VALUES (1)", false, false},
	         {"SELECT 1 ;\t;\r\n", true, false},
	     }) {
		EXPECT_EQ(ss::is_quiet_read(u32(k.sql)), k.quiet) << k.sql;
		EXPECT_EQ(ss::may_hold_several_statements(u32(k.sql)), k.several) << k.sql;
	}
	EXPECT_EQ(u8(ss::strip_trailing_semicolons(u32("SELECT 1;;\u3000"))), "SELECT 1");
	// Only the last run of semicolons is removed; the blank before it ends the run, so the earlier
	// semicolon stays.
	EXPECT_EQ(u8(ss::strip_trailing_semicolons(u32("SELECT 1; ;"))), "SELECT 1; ");
}

// The one pass the statement path makes reads the same of a text in either form, and what it
// tells agrees with the scanners it stands in for.
TEST(KelvoSqlScan, TextFactsAgreeInBothFormsAndWithTheScanners) {
	for (const char *sql : {
	         "SELECT 1",
	         "  select 1 ;; \n",
	         "SELECT ';'",
	         "SELECT 1; SELECT 2",
	         "INSERT INTO t VALUES (1) -- note",
	         "UPDATE t SET a = 1 /* x */",
	         "SELECT a - b / c FROM t",
	         "SELECT VeSk_fivm('v')",
	         "SELECT 'ves'",
	         "DELETE FROM t WHERE a = 'reinsert'",
	         "\x1c SELECT 1",
	         "",
	     }) {
		// The texts in this list are ASCII, so offsets into the UTF-32 form and into the bytes are
		// the same and the facts can be compared directly.
		ss::Text wide = u32(sql);
		ss::TextFacts a = ss::text_facts(wide), b = ss::text_facts(std::string_view(sql));
		EXPECT_EQ(a.semicolon, b.semicolon) << sql;
		EXPECT_EQ(a.several, b.several) << sql;
		EXPECT_EQ(a.vesk, b.vesk) << sql;
		EXPECT_EQ(a.comment, b.comment) << sql;
		EXPECT_EQ(a.write_words, b.write_words) << sql;
		EXPECT_EQ(a.write_word_count, b.write_word_count) << sql;
		EXPECT_TRUE(a.ascii && b.ascii) << sql;
		EXPECT_EQ(a.several, ss::may_hold_several_statements(wide)) << sql;
		EXPECT_EQ(a.semicolon, wide.find(U';') != ss::Text::npos) << sql;
		// Passing in the facts may save work but must not change the answer, so the call with them
		// is held against the call without.
		EXPECT_EQ(ss::transaction_controls(wide, a), ss::transaction_controls(wide)) << sql;
		EXPECT_EQ(ss::statement_effects(wide, a).writes, ss::is_write_statement(wide)) << sql;
		EXPECT_EQ(ss::is_quiet_read(a), ss::is_quiet_read(b)) << sql;
		EXPECT_EQ(ss::is_plain_write(a), ss::is_plain_write(b)) << sql;
	}
	// Where the two words of the edge-writing shapes start, in any case, literals included.
	ss::TextFacts words = ss::text_facts(std::string_view("UPDATE t SET a = 'Insert', b = 'updat'"));
	// The words are Update at 0 and Insert at 18, just after the quote at 17; updat is cut short
	// and does not count.
	EXPECT_EQ(words.write_word_count, 2u);
	EXPECT_EQ(words.write_words[0], 0u);
	EXPECT_EQ(words.write_words[1], 18u);
	// Word boundaries play no part here: four separate words and the two joined in insertupdate
	// make six.
	EXPECT_EQ(ss::text_facts(std::string_view("insert update insert update insertupdate")).write_word_count, 6u);
	ss::TextFacts wide = ss::text_facts(u32("SELECT 'é'"));
	EXPECT_FALSE(wide.ascii);
	EXPECT_TRUE(wide.may_name_engine()); // ſ and K fold onto letters of the engine's names
	EXPECT_TRUE(ss::text_facts(std::string_view("select VESK_register()")).may_name_engine());
	// The letters v, e, s and k must stand together, so ves_k names nothing.
	EXPECT_FALSE(ss::text_facts(std::string_view("select ves_k")).may_name_engine());
}

TEST(KelvoSqlScan, TellsPlainWritesFromTheirFirstKeyword) {
	struct Case {
		const char *sql;
		bool plain;
	};
	// A plain write is one statement that starts with INSERT, UPDATE or DELETE, holds no comment
	// and does not mention vesk. A closing semicolon is allowed, a second statement is not, and
	// TRUNCATE does not belong to the three keywords.
	for (const Case &k : std::vector<Case>{
	         {"INSERT INTO t VALUES (1)", true},
	         {"  update t SET a = 1;", true},
	         {"DELETE FROM t", true},
	         {"WITH x AS (SELECT 1) INSERT INTO t SELECT * FROM x", false}, // its first keyword is WITH
	         {"INSERT INTO t VALUES (1); DELETE FROM t", false},
	         {"INSERT INTO t VALUES (1) -- c", false},
	         {"INSERT INTO t SELECT vesk_fivm_view('v')", false},
	         {"TRUNCATE t", false},
	         {"SELECT 1", false},
	     }) {
		EXPECT_EQ(ss::is_plain_write(ss::text_facts(std::string_view(k.sql))), k.plain) << k.sql;
	}
}

// Each word a table could be named by reaches the test in text order, as ASCII text, quoted names
// without their quotes; a text whose words cannot be told simply gives none.
TEST(KelvoSqlScan, HandsEachTableWordToTheTestInBothForms) {
	struct Case {
		const char *sql;
		// Nothing stands for a text whose words cannot be told: an unclosed literal, quoted name
		// or comment, or a mention of the engine's functions.
		std::optional<std::vector<std::string>> words;
	};
	for (const Case &k : std::vector<Case>{
	         {"INSERT INTO plain VALUES (1, 'edges', 2)", {{"INSERT", "INTO", "plain", "VALUES"}}},
	         {R"(UPDATE "My ""T""" SET x = $$edges$$ -- edges)", {{"UPDATE", R"(My "T")", "SET", "x"}}},
	         {"DELETE FROM t /* edges /* nested */ */ WHERE a$1 = 2", {{"DELETE", "FROM", "t", "WHERE", "a$1"}}},
	         {"DELETE FROM t WHERE a = 'open", std::nullopt},
	         {"DELETE FROM \"t", std::nullopt},
	         {"DELETE FROM t /* open", std::nullopt},
	         {"SELECT vesk_fivm_view('v')", std::nullopt},
	     }) {
		// Runs each text once as UTF-32 and once as bytes; both must hand over the same words.
		for (int form = 0; form < 2; ++form) {
			std::vector<std::string> seen;
			auto take = [&](std::string_view word) {
				seen.emplace_back(word);
				// Refusing each word keeps the pass going to the end of the text, so seen holds
				// them all and the result is false.
				return false;
			};
			ss::Text wide = u32(k.sql);
			std::optional<bool> any =
			    form == 0 ? ss::any_table_word(wide, ss::text_facts(wide), take)
				          : ss::any_table_word(std::string_view(k.sql), ss::text_facts(std::string_view(k.sql)), take);
			ASSERT_EQ(any.has_value(), k.words.has_value()) << k.sql;
			if (any) {
				EXPECT_FALSE(*any) << k.sql;
				EXPECT_EQ(seen, *k.words) << k.sql << " form " << form;
			}
		}
	}
	// The first word the test takes ends the pass.
	std::vector<std::string> seen;
	auto stop_at_t = [&](std::string_view word) {
		seen.emplace_back(word);
		return word == "t";
	};
	// The literal at the end is never closed, which alone would give no answer. The test takes t
	// before the pass gets there, so the answer is true and the words after t are never handed
	// over.
	std::string_view sql = "DELETE FROM t WHERE a = 'open";
	EXPECT_EQ(ss::any_table_word(sql, ss::text_facts(sql), stop_at_t), std::optional<bool>(true));
	EXPECT_EQ(seen, (std::vector<std::string>{"DELETE", "FROM", "t"}));
}
