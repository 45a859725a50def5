#include "example_catalog.hpp"
#include "vesk/common/error.hpp"
#include "vesk/compile/carried_sql.hpp"
#include "vesk/compile/cast_type.hpp"
#include "vesk/compile/compile.hpp"
#include "vesk/compile/literal.hpp"

#include <gtest/gtest.h>

#include <set>

using namespace vesk;
using namespace vesk::compile;

namespace {

const catalog::Catalog &cat() {
	static const catalog::Catalog c = cases::example_catalog();
	return c;
}

std::string sql_of(const std::string &text, CompileRoad road = CompileRoad::Compile) {
	return compile_node_text(text, cat(), road).sql;
}

std::string error_of(const std::string &text, CompileRoad road = CompileRoad::Compile) {
	try {
		compile_node_text(text, cat(), road);
	} catch (const EngineError &e) {
		return e.what();
	}
	ADD_FAILURE() << "compiled: " << text;
	return {};
}

// A query over `from` with the given projections and filters.
std::string query(const std::string &projections, const std::string &filters, const std::string &from) {
	return "[9,,,[10,,," + projections + "][11,,," + filters + "][12,,,][13,,," + from + "][15,,,]]";
}

bool has(const std::string &sql, const std::string &part) {
	return sql.find(part) != std::string::npos;
}

} // namespace

// Every case text compiles on both roads to the same SQL, or is refused on both with its message
// and offset; the cases the database refuses compile.
TEST(Compile, CaseTextsCompileOrAreRefusedAtTheirOffset) {
	const std::set<std::string> refused_by_the_database = {
	    "subtype/member-only-on-the-subtype-is-not-a-member-of-the-parent",
	    "frame/unknown-table-is-reported-by-the-database", "lookup/entity-creation-matching-several-entities"};
	auto cases = cases::case_texts(VESK_TEST_DATA "/compile_case_node_texts.tsv");
	ASSERT_GT(cases.size(), 150u);
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		bool engine_refuses = !c.error.empty() && !refused_by_the_database.count(c.name);
		bool direct_only = c.error.find("needs a value") != std::string::npos;
		if (!engine_refuses && c.name.rfind("window/", 0) == 0) {
			// Windows come with the next constructs; until then a clean refusal, never a crash.
			try {
				sql_of(c.text);
			} catch (const EngineError &e) {
				EXPECT_EQ(std::string(e.what()).rfind("vesk compile error: ", 0), 0u);
			}
			continue;
		}
		if (!engine_refuses) {
			auto sql = sql_of(c.text);
			EXPECT_EQ(sql, sql_of(c.text)) << "not deterministic";
			EXPECT_TRUE(sql.rfind("SELECT ", 0) == 0 || sql.rfind("WITH ", 0) == 0) << sql;
			if (sql.find("__VESK_PARAM_") == std::string::npos) {
				EXPECT_EQ(sql, sql_of(c.text, CompileRoad::Direct));
			}
			continue;
		}
		auto direct = error_of(c.text, CompileRoad::Direct);
		EXPECT_EQ(direct.rfind("vesk compile error: ", 0), 0u) << direct;
		EXPECT_NE(direct.find(c.error), std::string::npos) << direct;
		if (c.offset) {
			EXPECT_NE(direct.find("offset " + std::to_string(*c.offset)), std::string::npos) << direct;
		}
		if (direct_only) {
			EXPECT_NO_THROW(sql_of(c.text));
		} else {
			EXPECT_EQ(error_of(c.text), direct);
		}
	}
}

TEST(Compile, ErrorsNameTheConstructOffsetAndPath) {
	auto e = error_of(query("[1,name,p]", "", "[0,p,Person][0,c,Persn]"));
	EXPECT_NE(e.find("unknown concept 'Persn' (not registered) (CONCEPT_SOURCE 'c' at offset 54, path "
	                 "QUERY/FROM_CONCEPTS[3]/CONCEPT_SOURCE[1])"),
	          std::string::npos)
	    << e;
	// Control bytes in names are shown escaped, never raw.
	e = error_of(query("[6,evil%0Aname,,]", "", ""));
	EXPECT_NE(e.find("'evil\\x0aname'"), std::string::npos) << e;
	// The compiler bounds its own recursion below the reader's nesting limit.
	std::string deep = "[5,,1]";
	for (int i = 0; i < 2100; ++i) {
		deep = "[6,abs,," + deep + "]";
	}
	e = error_of(query(deep, "", ""));
	EXPECT_NE(e.find("nested deeper than 2000"), std::string::npos) << e.substr(0, 200);
}

// Placement: a variable the query does not join is quantified where it occurs.
TEST(Placement, NegationOnlyVariableIsQuantifiedInsideTheNegation) {
	auto sql =
	    sql_of(query("[1,name,p]", "[6,NOT,,[2,%3D,,[1,employer,p][0,c,Company]]]", "[0,p,Person][0,c,Company]"));
	EXPECT_TRUE(has(sql, "WHERE (NOT EXISTS (SELECT 1 FROM \"company\" AS \"c\" WHERE (\"p\".\"employer_id\" = "
	                     "\"c\".\"id\")))"))
	    << sql;
	EXPECT_FALSE(has(sql, "CROSS JOIN")) << sql;
	// Used outside the negation too, it is a root variable and the negation a plain NOT.
	sql = sql_of(
	    query("[1,name,p][1,name,c]", "[6,NOT,,[2,%3D,,[1,employer,p][0,c,Company]]]", "[0,p,Person][0,c,Company]"));
	EXPECT_TRUE(has(sql, "CROSS JOIN \"company\" AS \"c\" WHERE (NOT (\"p\".\"employer_id\" = \"c\".\"id\"))")) << sql;
}

TEST(Placement, NavigationFollowsItsTargetIntoTheScope) {
	// c is only navigated to from d, and d occurs only under the negation: both stay inside it.
	auto sql = sql_of(query("[1,name,p]", "[6,NOT,,[2,%3D,,[1,name,d][1,name,p]]]",
	                        "[0,p,Person][0,c,Company][0,d,Person[1,staff,c]]"));
	EXPECT_TRUE(has(sql, "(NOT EXISTS (SELECT 1 FROM \"company\" AS \"c\" INNER JOIN ")) << sql;
	EXPECT_EQ(sql.find("\"company\" AS \"c\""), sql.rfind("\"company\" AS \"c\"")) << sql;
}

TEST(Placement, VariableUnderTwoNegationsIsRefused) {
	auto e = error_of(query("[1,name,p]", "[6,NOT,,[2,%3D,,[1,employer,p][0,c,Company]]][6,NOT,,[1,name,c]]",
	                        "[0,p,Person][0,c,Company]"));
	EXPECT_NE(e.find("occurs only under negation, in more than one negated condition"), std::string::npos) << e;
}

TEST(Placement, PresenceOnlyVariableIsAnExistsTestWhileAnotherStaysInTheRoot) {
	auto sql = sql_of(query("[1,name,p]", "[8,IS NOT NULL,,[0,c,Company]]", "[0,c,Company][0,p,Person]"));
	EXPECT_TRUE(has(sql, "WHERE (EXISTS (SELECT 1 FROM \"company\" AS \"c\"))")) << sql;
	// Alone, the presence test keeps its meaning over the joined rows.
	sql = sql_of(query("[1,name,c]", "[8,IS NOT NULL,,[0,c,Company]]", "[0,c,Company]"));
	EXPECT_TRUE(has(sql, "FROM \"company\" AS \"c\" WHERE (\"c\".\"id\" IS NOT NULL)")) << sql;
}

TEST(Placement, OptionalSourcesStayOuterJoinedAndTheirConditionsGoToTheOn) {
	auto sql = sql_of(query("[1,name,p][1,name,c]", "[6,NOT,,[2,%3D,,[1,name,c][5,,%27x%27]]]",
	                        "[0,p,Person][0,c,Company[1,employer,p][5,optional,true]]"));
	EXPECT_TRUE(has(sql, "LEFT JOIN \"company\" AS \"c\" ON ((\"c\".\"id\" = \"p\".\"employer_id\") AND (NOT (\"c\"."
	                     "\"name\" = 'x')))"))
	    << sql;
	EXPECT_FALSE(has(sql, "EXISTS")) << sql;
}

TEST(Placement, ManyValuedMemberIsJoinedOncePerScope) {
	auto sql = sql_of(query("[1,rate,p]", "[2,%3E,,[1,rate,p][5,,11]]", "[0,p,Person]"));
	EXPECT_EQ(sql.find("\"rel_person_rate\""), sql.rfind("\"rel_person_rate\"")) << sql;
	EXPECT_TRUE(has(sql, "WHERE (\"_vk_j1\".\"rate\" > 11)")) << sql;
}

TEST(Placement, EngineAliasesAreNumberedInTextOrder) {
	auto sql = sql_of(
	    query("[1,name,p][7,a,,[8,IS NOT NULL,,[1,tags,p]]][7,b,,[8,IS NOT NULL,,[1,tags,p]]]", "", "[0,p,Person]"));
	auto one = sql.find("_vk_j1"), two = sql.find("_vk_j2");
	ASSERT_NE(one, std::string::npos);
	ASSERT_NE(two, std::string::npos);
	EXPECT_LT(one, two);
	EXPECT_FALSE(has(sql, "_vk_j3")) << sql;
}

TEST(Literals, AreWrittenAnewNeverSpliced) {
	struct Row {
		const char *value, *sql;
	};
	for (const Row &r :
	     std::vector<Row>{{"'it''s'", "'it''s'"},
	                      {"'where now'", "decode(unhex('7768657265206e6f77'))"},
	                      {"'count(x)'", "decode(unhex('636f756e74287829'))"},
	                      {"'a\"b'", "decode(unhex('612262'))"},
	                      {"'__VESK_PARAM_x__'' or'", "decode(unhex('5f5f5645534b5f504152414d5f785f5f27206f72'))"},
	                      {"'__VESK_PARAM_k__'", "'__VESK_PARAM_k__'"},
	                      {"-3", "(-3)"},
	                      {"1e+16", "1e+16"},
	                      {"-inf", "CAST('-inf' AS DOUBLE)"},
	                      {"TRUE", "TRUE"},
	                      {"", "NULL"},
	                      {"2024-01-02", "DATE '2024-01-02'"},
	                      {"2024-01-02T03:04:05.5", "TIMESTAMP '2024-01-02T03:04:05.5'"},
	                      {"2024-01-02 03:04:05+00:00", "TIMESTAMPTZ '2024-01-02 03:04:05+00:00'"},
	                      {"03:04:05", "TIME '03:04:05'"},
	                      {"Color.RED", "'Color.RED'"},
	                      {"x'; DROP TABLE t; --", "'x''; DROP TABLE t; --'"},
	                      {"h\xC3\xA9", "'h\xC3\xA9'"}}) {
		auto lit = read_literal(r.value);
		ASSERT_TRUE(lit) << r.value;
		EXPECT_EQ(lit->sql, r.sql) << r.value;
	}
	for (const char *bad : {"'", "'a'b'", "'unterminated"}) {
		EXPECT_FALSE(read_literal(bad)) << bad;
	}
}

TEST(CarriedSql, OneStatementBalancedAndWithoutComments) {
	struct Row {
		const char *text, *problem;
	};
	for (const Row &r : std::vector<Row>{{"SELECT 1;", ""},
	                                     {"SELECT ';' AS x", ""},
	                                     {"SELECT $$a;b$$", ""},
	                                     {"SELECT 1; DROP TABLE t", "must be a single statement"},
	                                     {"SELECT (1", "unbalanced"},
	                                     {"SELECT 1)", "unbalanced"},
	                                     {"SELECT 1 -- )", "comment"},
	                                     {"SELECT 1 /* x */", "comment"},
	                                     {"SELECT 'a", "unterminated"},
	                                     {"DROP TABLE t", "must begin with"}}) {
		CarriedSql out;
		auto problem = check_carried_sql(r.text, CarriedSql::Use::Statement, out);
		EXPECT_NE(problem.find(r.problem), std::string::npos) << r.text << ": " << problem;
		EXPECT_EQ(problem.empty(), std::string(r.problem).empty()) << r.text;
	}
	CarriedSql out;
	EXPECT_EQ(check_carried_sql("SELECT $k AS x", CarriedSql::Use::Statement, out), "");
	EXPECT_EQ(out.parameter, "k");
}

TEST(CastTypes, AreParsedAndWrittenCanonically) {
	EXPECT_EQ(canonical_type("varchar"), "VARCHAR");
	EXPECT_EQ(canonical_type("decimal(10, 2)"), "DECIMAL(10, 2)");
	EXPECT_EQ(canonical_type("int[]"), "INT[]");
	EXPECT_EQ(canonical_type("struct(a int, \"b c\" varchar)"), "STRUCT(\"a\" INT, \"b c\" VARCHAR)");
	EXPECT_EQ(canonical_type("timestamp with time zone"), "TIMESTAMP WITH TIME ZONE");
	for (const char *bad : {"INT); DROP TABLE t", "nosuch", "int(", "map(int)", ""}) {
		EXPECT_FALSE(canonical_type(bad)) << bad;
	}
}
