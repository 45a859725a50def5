/*
 * Pins the exact text that the SQL rewrites produce: aggregate conditions moved to HAVING, negated
 * links turned into NOT EXISTS, NOT EXISTS turned into an anti join, and parameter markers turned
 * into named parameters. Texts are converted to UTF-32 for the call and back to UTF-8 for the
 * comparison. Some tests call a single rewrite, others go through the whole postprocessing. Blanks
 * left behind by a removed piece are part of the expected text, so a change in spacing alone fails
 * a case.
 */
#include "kelvo/compile/rewrite/sql_fixups.hpp"
#include "utf32.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace fx = kelvo::fixups;
using kelvo_test::u32;
using kelvo_test::u8;

namespace {

// Runs the whole postprocessing, for cases that depend on several rewrites or on the split into
// blocks.
std::string post(const std::string &sql) {
	return u8(fx::postprocess_sql(u32(sql)));
}

// These three pieces build the anti join cases: PA followed by a WHERE with NE must become PA
// followed by ANTI. ANTI ends in a blank, which the expected texts rely on.
const std::string PA = R"(SELECT "a"."id" FROM "person" AS "a")";
const std::string NE = R"(NOT(EXISTS (SELECT 1 FROM "knows" WHERE "knows"."src" = "a"."id")))";
const std::string ANTI = R"(ANTI JOIN "knows" AS "knows_anti1" ON ("knows_anti1"."src" = "a"."id") )";

} // namespace

// Keywords are whole words: a letter past ASCII next to one makes it part of a name.
TEST(KelvoSqlFixups, MovesAggregateConditionsAtWordBoundaries) {
	struct Case {
		std::string sql, fixed;
	};
	// In the first case COUNT(x) > 1 moves behind GROUP BY while a = 2 stays. When nothing stays,
	// WHERE goes too and leaves two blanks. Aggregates inside a dollar-quoted or E'' literal are
	// plain text; in the E'' case the backslash escapes the quote, so the literal runs on past
	// COUNT.
	for (const Case &k : std::vector<Case>{
	         {"SELECT a FROM t WHERE COUNT(x) > 1 AND a = 2 GROUP BY a ORDER BY a",
			  "SELECT a FROM t  WHERE a = 2 GROUP BY a HAVING COUNT(x) > 1 ORDER BY a"},
	         {"SELECT größe FROM t WHERE SUM(x) > 1 GROUP BY größe",
			  "SELECT größe FROM t  GROUP BY größe HAVING SUM(x) > 1"},
	         {"SELECT a FROM t éWHERE COUNT(x) > 1 GROUP BY a", "SELECT a FROM t éWHERE COUNT(x) > 1 GROUP BY a"},
	         {"SELECT a FROM t WHERE COUNT(x) > 1 GROUP BYé a", "SELECT a FROM t WHERE COUNT(x) > 1 GROUP BYé a"},
	         {"SELECT a FROM t WHERE COUNT(x) > 1 GROUP\u3000BY a", "SELECT a FROM t  GROUP BY a HAVING COUNT(x) > 1"},
	         {"SELECT a FROM t WHERE $$COUNT(x) > 1$$ = b GROUP BY a",
			  "SELECT a FROM t WHERE $$COUNT(x) > 1$$ = b GROUP BY a"},
	         {"SELECT a FROM t WHERE a = E'\\' AND COUNT(x) > 1' GROUP BY a",
			  "SELECT a FROM t WHERE a = E'\\' AND COUNT(x) > 1' GROUP BY a"},
	     }) {
		EXPECT_EQ(u8(fx::fix_where_having(u32(k.sql))), k.fixed) << k.sql;
	}
}

TEST(KelvoSqlFixups, TurnsLinkedNegationsIntoNotExists) {
	const std::string from2 = R"(SELECT "a"."id" FROM "person" AS "a", "orders" AS "o" WHERE )";
	const std::string neg = R"(NOT("o"."buyer" = "a"."id"))";
	struct Case {
		std::string block, rewritten;
	};
	// The negated table leaves FROM and moves into the subquery, which works only if nothing else
	// in the block uses it. GROUP BY "o"."buyer" is such a use, so that block stays as it was,
	// while "o" inside a dollar-quoted literal does not count.
	for (
	    const Case &k : std::vector<Case>{
	        {from2 + neg, PA + R"( WHERE NOT EXISTS (SELECT 1 FROM "orders" AS "o" WHERE "o"."buyer" = "a"."id"))"},
	        // a name of letters past ASCII is a quoted word like any other
	        {R"(SELECT "ä"."id" FROM "person" AS "ä", "orders" AS "ö" WHERE NOT("ö"."buyer" = "ä"."id"))",
			 R"(SELECT "ä"."id" FROM "person" AS "ä" WHERE NOT EXISTS (SELECT 1 FROM "orders" AS "ö" WHERE "ö"."buyer" = "ä"."id"))"},
	        // a name with a blank is not, so nothing links the negation
	        {R"(SELECT "a"."id" FROM "person" AS "a", "orders" AS "o b" WHERE NOT("o b"."buyer" = "a"."id"))",
			 R"(SELECT "a"."id" FROM "person" AS "a", "orders" AS "o b" WHERE NOT("o b"."buyer" = "a"."id"))"},
	        {from2 + neg + R"( AND "a"."n" = $$NOT("o"."x")$$)",
			 PA +
			     R"( WHERE NOT EXISTS (SELECT 1 FROM "orders" AS "o" WHERE "o"."buyer" = "a"."id") AND "a"."n" = $$NOT("o"."x")$$)"},
	        {from2 + neg + R"( GROUP BY "o"."buyer")", from2 + neg + R"( GROUP BY "o"."buyer")"},
	    }) {
		EXPECT_EQ(u8(fx::rewrite_not_exists(u32(k.block))), k.rewritten) << k.block;
	}
}

TEST(KelvoSqlFixups, TurnsNotExistsIntoAnAntiJoin) {
	struct Case {
		std::string block, rewritten;
	};
	// The new alias takes the first free number: with knows_anti1 already in the block, the join
	// is named knows_anti2. A NOT EXISTS under OR must stay, because a join would also drop the
	// rows that the other side lets through. The parenthesis in 'x)' closes nothing.
	for (
	    const Case &k : std::vector<Case>{
	        {PA + " WHERE " + NE, PA + " " + ANTI},
	        {PA + R"( WHERE "a"."x" = 1 AND )" + NE + R"( AND "a"."y" = 2 LIMIT 3)",
			 PA + " " + ANTI + R"(WHERE "a"."x" = 1  AND "a"."y" = 2 LIMIT 3)"},
	        {PA + R"( JOIN "knows" AS "knows_anti1" ON (1 = 1) WHERE )" + NE,
			 PA +
			     R"( JOIN "knows" AS "knows_anti1" ON (1 = 1) ANTI JOIN "knows" AS "knows_anti2" ON ("knows_anti2"."src" = "a"."id") )"},
	        {PA + R"( WHERE "a"."x" = 1 OR )" + NE, PA + R"( WHERE "a"."x" = 1 OR )" + NE},
	        {PA + R"( WHERE "a"."n" = 'x)' AND )" + NE, PA + " " + ANTI + R"(WHERE "a"."n" = 'x)')"},
	    }) {
		EXPECT_EQ(u8(fx::rewrite_anti_semijoin_exists(u32(k.block))), k.rewritten) << k.block;
	}
}

TEST(KelvoSqlFixups, NamesParameterMarkersOnlyAsWholeLiterals) {
	struct Case {
		std::string sql, fixed;
	};
	// A name may hold letters past ASCII but no blank. An E'' literal is left alone, yet in
	// xe'...' the e ends a longer word, so the literal is an ordinary one and its marker is
	// replaced.
	for (const Case &k : std::vector<Case>{
	         {"SELECT * FROM t LIMIT '__VESK_PARAM_limit__'", "SELECT * FROM t LIMIT $limit"},
	         {"SELECT '__VESK_PARAM_größe__'", "SELECT $größe"},
	         {"SELECT '__VESK_PARAM_a b__'", "SELECT '__VESK_PARAM_a b__'"},
	         {"SELECT E'__VESK_PARAM_k__'", "SELECT E'__VESK_PARAM_k__'"},
	         {"SELECT xe'__VESK_PARAM_k__'", "SELECT xe$k"},
	         {"SELECT $$'__VESK_PARAM_k__'$$", "SELECT $$'__VESK_PARAM_k__'$$"},
	         {"SELECT \"__VESK_PARAM_k__\"", "SELECT \"__VESK_PARAM_k__\""},
	     }) {
		EXPECT_EQ(post(k.sql), k.fixed) << k.sql;
	}
}

TEST(KelvoSqlFixups, RewritesEachUnionAllBlock) {
	// Alias numbers start again in each block, so both sides get knows_anti1.
	EXPECT_EQ(post(PA + " WHERE " + NE + " UNION ALL " + PA + " WHERE " + NE),
	          PA + " " + ANTI + " UNION ALL   " + PA + " " + ANTI);
	// a set operator inside a literal splits nothing
	const std::string quoted = PA + R"( WHERE "a"."n" = 'x UNION ALL y')";
	EXPECT_EQ(post(quoted), quoted);
	EXPECT_EQ(post(R"(SELECT "p"."allowed_in" FROM "p")"), R"(SELECT "p"."allowed_in" || '' FROM "p")");
}

TEST(KelvoSqlFixups, SplitsTopLevelCommasOverEveryLiteral) {
	auto split = [](const std::string &s) {
		std::vector<std::string> out;
		for (const auto &p : fx::split_top_level_commas(u32(s))) {
			out.push_back(u8(p));
		}
		return out;
	};
	EXPECT_EQ(split("a,b"), (std::vector<std::string>{"a", "b"}));
	// Pieces keep their blanks, and commas inside parentheses or quotes split nothing.
	EXPECT_EQ(split("f('x', 1), \"t,u\" AS \"a\""), (std::vector<std::string>{"f('x', 1)", " \"t,u\" AS \"a\""}));
	EXPECT_EQ(split("$$a,b$$,c"), (std::vector<std::string>{"$$a,b$$", "c"}));
	// A closing parenthesis without an opening one takes the depth off the top level, so the comma
	// after it does not split.
	EXPECT_EQ(split(")a,b"), (std::vector<std::string>{")a,b"}));
	// Empty text gives one empty piece, not an empty list.
	EXPECT_EQ(split(""), (std::vector<std::string>{""}));
}

TEST(KelvoSqlFixups, AcceptAnyTextUnchangedWhenItHasNoShape) {
	// Broken or incomplete texts must come back character for character from the whole pass and
	// from each rewrite alone, with no exception and no trimming.
	for (const std::string sql :
	     {"(((", ")))", "'unterminated", "\"", "WHERE", "NOT(EXISTS (SELECT 1 FROM \"", "GROUP BY", "$a$ WHERE", "é"}) {
		EXPECT_EQ(post(sql), sql) << sql;
		EXPECT_EQ(u8(fx::fix_where_having(u32(sql))), sql) << sql;
		EXPECT_EQ(u8(fx::rewrite_not_exists(u32(sql))), sql) << sql;
		EXPECT_EQ(u8(fx::rewrite_anti_semijoin_exists(u32(sql))), sql) << sql;
	}
}
