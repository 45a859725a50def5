/*
 * Checks that a query selecting one aliased column is cut down to the bare text of its expression,
 * and that a query of any other shape gives nothing. One table of cases drives the test, each
 * naming the table the query is expected to read.
 */
#include "kelvo/execution/pipeline/select_cut.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

TEST(KelvoSelectCut, CutsTheExpressionOfAOneColumnQuery) {
	const std::string person = "\"person\"";
	struct Case {
		std::string sql;
		// Null means the query must have no FROM at all; otherwise FROM must name this table,
		// quotes included, under an alias equal to its name.
		const std::string *table;
		std::optional<std::string> expression;
	};
	for (const Case &k : std::vector<Case>{
	         {R"(SELECT "person"."age" + 1 AS "v" FROM "person" AS "person")", &person, R"("person"."age" + 1)"},
	         {R"(SELECT  f("person"."a", ' FROM x')  AS "v" FROM "person" AS "person")", &person,
			  R"(f("person"."a", ' FROM x'))"},
	         {R"(SELECT 'a AS "b"' AS "v" FROM "person" AS "person")", &person, R"('a AS "b"')"},
	         {R"(SELECT 3 AS "v")", nullptr, "3"},
	         {"SELECT 3 AS \"v\"\n", nullptr, "3"},
	         // any other shape is refused
	         {R"(SELECT 3 AS "v")", &person, std::nullopt},
	         {R"(SELECT "person"."a" AS "v" FROM "person" AS "person")", nullptr, std::nullopt},
	         {R"(SELECT "p"."a" AS "v" FROM "person" AS "p")", &person, std::nullopt},
	         {R"(SELECT "person"."a" AS "v" FROM "person" AS "person" WHERE x)", &person, std::nullopt},
	         {R"(SELECT "person"."a" FROM "person" AS "person")", &person, std::nullopt},
	         {R"(SELECT AS "v")", nullptr, std::nullopt},
	         {R"(SELECT 1 XAS "v")", nullptr, std::nullopt},
	         {R"(WITH q AS (SELECT 1) SELECT 3 AS "v")", nullptr, std::nullopt},
	         {"", nullptr, std::nullopt},
	     }) {
		// An AS or FROM inside a literal or a quoted name must not end the expression, and outer
		// blanks are trimmed.
		EXPECT_EQ(kelvo::cut_select_expression(k.sql, k.table), k.expression) << k.sql;
	}
}
