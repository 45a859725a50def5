#include "example_catalog.hpp"
#include "vesk/common/deep_stack.hpp"
#include "vesk/common/error.hpp"
#include "vesk/compile/carried_sql.hpp"
#include "vesk/compile/cast_type.hpp"
#include "vesk/compile/compile.hpp"
#include "vesk/compile/literal.hpp"

#include <gtest/gtest.h>

#include <functional>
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

// The fuzz run's own texts compile on both roads to the same SQL: mutations start from valid text.
TEST(Compile, FuzzTextsCompile) {
	auto texts = cases::case_texts(VESK_TEST_DATA "/fuzz_node_texts.tsv");
	ASSERT_GT(texts.size(), 10u);
	for (const auto &t : texts) {
		SCOPED_TRACE(t.name);
		auto sql = sql_of(t.text);
		EXPECT_EQ(sql, sql_of(t.text, CompileRoad::Direct));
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

// Every text the compiler accepts compiles on a thread with 512 KiB of stack, as DuckDB's worker
// threads have on some platforms: nested to the limit in each of the shapes that recurse, and
// just below the depth at which the compile moves to a stack of its own.
TEST(Compile, DeepTextsCompileOnASmallStack) {
	auto nest = [](const std::string &open, const std::string &leaf, const std::string &close) {
		return [=](int n) {
			std::string s = leaf;
			for (int i = 0; i < n; ++i) {
				s = open + s + close;
			}
			return s;
		};
	};
	const std::string eq = "[2,%3D,,[1,name,p][5,,%27a%27]]";
	struct Shape {
		const char *name;
		std::function<std::string(int)> text;
		bool within_the_limit; // at 1990 levels: each level of these is two of the compiler's
		// What a shape that is read whole and then refused gives in place of SQL.
		const char *refused = nullptr;
	};
	const std::vector<Shape> shapes = {
	    {"function", [&](int n) { return query(nest("[6,abs,,", "[5,,1]", "]")(n), "", ""); }, true},
	    {"operator", [&](int n) { return query(nest("[2,%2B,,[5,,1]", "[5,,1]", "]")(n), "", ""); }, true},
	    {"negation", [&](int n) { return query("[1,name,p]", nest("[6,NOT,,", eq, "]")(n), "[0,p,Person]"); }, true},
	    {"disjunction", [&](int n) { return query("[1,name,p]", nest("[4,%7C,," + eq, eq, "]")(n), "[0,p,Person]"); },
		 true},
	    // sum(sum(...)) at one grain: every level is read, then the nesting is refused.
	    {"aggregate", [&](int n) { return query(nest("[6,sum,,", "[1,age,p]", "]")(n), "", "[0,p,Person]"); }, true,
		 "aggregate 'sum' inside aggregate 'sum' would be computed over the same rows"},
	    {"carrier", [&](int n) { return query(nest("[6,,,", "[5,,1]", "[11,,,[5,,true]]]")(n), "", ""); }, true},
	    {"list", [&](int n) { return query(nest("[26,,,", "[5,,1]", "]")(n), "", ""); }, true},
	    {"embedded query",
		 [&](int n) { return query(nest("[9,,,[10,,,", "[5,,1]", "][11,,,][12,,,][13,,,][15,,,]]")(n), "", ""); },
		 false},
	};
	for (const auto &shape : shapes) {
		SCOPED_TRACE(shape.name);
		for (int depth : {12, 1990}) {
			std::string outcome;
			run_on_deep_stack(
			    [&] {
				    try {
					    outcome = "sql " + sql_of(shape.text(depth));
				    } catch (const EngineError &e) {
					    outcome = e.what();
				    }
			    },
			    512u << 10);
			if (shape.refused) {
				EXPECT_NE(outcome.find(shape.refused), std::string::npos) << depth << ": " << outcome.substr(0, 200);
			} else if (depth < 1990 || shape.within_the_limit) {
				EXPECT_EQ(outcome.rfind("sql SELECT ", 0), 0u) << depth << ": " << outcome.substr(0, 200);
			} else {
				EXPECT_NE(outcome.find("nested deeper than 2000"), std::string::npos) << outcome.substr(0, 200);
			}
		}
	}
}

// Placement: a variable the query does not join is quantified where it occurs.
TEST(Placement, NegationOnlyVariableIsQuantifiedInsideTheNegation) {
	auto sql =
	    sql_of(query("[1,name,p]", "[6,NOT,,[2,%3D,,[1,employer,p][0,c,Company]]]", "[0,p,Person][0,c,Company]"));
	// The company the key names, tested for: a membership of the key in the companies' identities.
	EXPECT_TRUE(has(sql, "WHERE (NOT coalesce((\"p\".\"employer_id\" IN (SELECT \"c\".\"id\" FROM \"company\" AS "
	                     "\"c\")), false))"))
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

TEST(Placement, AnAliasHoldingU0001IsItsFromEntry) {
	// Only a value that names no FROM entry is read as a link's bridge row.
	auto sql = sql_of(query("[1,name,a%01b]", "[2,%3D,,[1,name,a%01b][5,,%27x%27]]", "[0,a%01b,Company]"));
	EXPECT_TRUE(has(sql, "FROM \"company\" AS \"a\x01"
	                     "b\""))
	    << sql;
	EXPECT_TRUE(has(sql, "WHERE (\"a\x01"
	                     "b\".\"name\" = 'x')"))
	    << sql;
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
	                      {"2024-01-02 03:04:05+00:00", "TIMESTAMP '2024-01-02 03:04:05'"},
	                      {"2024-03-05T14:07:09+02:00", "TIMESTAMP '2024-03-05 12:07:09'"},
	                      {"2024-01-01T00:30:00+01:00", "TIMESTAMP '2023-12-31 23:30:00'"},
	                      {"2024-02-28T23:00:00-02:00", "TIMESTAMP '2024-02-29 01:00:00'"},
	                      {"1900-02-28T23:00:00-02:00", "TIMESTAMP '1900-03-01 01:00:00'"},
	                      {"2024-01-02T03:04:05.25Z", "TIMESTAMP '2024-01-02 03:04:05.25'"},
	                      {"2024-13-45T00:00:00Z", "TIMESTAMPTZ '2024-13-45T00:00:00Z'"},
	                      {"'2024-03-05T14:07:09+02:00'", "'2024-03-05T14:07:09+02:00'"},
	                      {"__VESK_PARAM_k__", "decode(unhex('5f5f5645534b5f504152414d5f6b5f5f'))"},
	                      {"'2024-03-05T14:07:09'", "'2024-03-05T14:07:09'"},
	                      {"'2024-03-05T14:07:09utc'", "'2024-03-05T14:07:09utc'"},
	                      {"'2024-02-30T14:07:09Z'", "'2024-02-30T14:07:09Z'"},
	                      {"03:04:05", "TIME '03:04:05'"},
	                      {"P7DT0.000000S", "INTERVAL '7 days 0.000000 seconds'"},
	                      {"P-1DT82800.000005S", "INTERVAL '-1 days 82800.000005 seconds'"},
	                      {"P0DT5S", "INTERVAL '0 days 5 seconds'"},
	                      {"P7DT0.S", "'P7DT0.S'"},
	                      {"P7D0S", "'P7D0S'"},
	                      {"P1234567890DT0S", "'P1234567890DT0S'"},
	                      {"P7DT0.000000S' OR 1=1", "'P7DT0.000000S'' OR 1=1'"},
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

// A long list of integers is one list literal, read once by DuckDB, on both roads; a short list, a
// list holding anything but integers, or an integer no BIGINT is sure to hold, is one constant a
// member.
TEST(Membership, LongIntegerListsAreOneLiteral) {
	auto list_of = [](size_t n, const std::string &last) {
		std::string members;
		for (size_t i = 0; i + 1 < n; ++i) {
			members += "[5,," + std::to_string(static_cast<long>(i) - 3) + "]";
		}
		return "[26,,," + members + "[5,," + last + "]]";
	};
	auto query_in = [&](const char *op, const std::string &list) {
		return query("[1,name,p]", std::string("[2,") + op + ",,[1,age,p]" + list + "]", "[0,p,Person]");
	};
	std::string sql = sql_of(query_in("in", list_of(128, "7")));
	EXPECT_TRUE(has(sql, "(\"p\".\"age\" IN (SELECT unnest(CAST('[-3, -2, -1, 0, 1, ")) << sql;
	EXPECT_TRUE(has(sql, ", 123, 7]' AS BIGINT[]))))")) << sql;
	EXPECT_EQ(sql, sql_of(query_in("in", list_of(128, "7")), CompileRoad::Direct));
	EXPECT_TRUE(has(sql_of(query_in("not%20in", list_of(200, "-999999999999999999"))), " NOT IN (SELECT unnest(CAST("));
	for (const std::string &plain : {list_of(127, "7"), list_of(128, "%27x%27"), list_of(128, "1.5"),
	                                 list_of(128, "1000000000000000000"), list_of(128, "-")}) {
		std::string text = sql_of(query_in("in", plain));
		EXPECT_FALSE(has(text, "unnest")) << plain.substr(plain.size() - 40);
		EXPECT_TRUE(has(text, " IN (")) << text.substr(0, 80);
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

namespace {

// A grouped query: GROUP_BY holds `keys`.
std::string grouped(const std::string &projections, const std::string &filters, const std::string &keys,
                    const std::string &from) {
	return "[9,,,[10,,," + projections + "][11,,," + filters + "][12,,," + keys + "][13,,," + from + "][15,,,]]";
}

const std::string kEmployer = "[2,%3D,,[1,employer,p][0,c,Company]]";
const std::string kPersonsAndCompanies = "[0,p,Person][0,c,Company]";

size_t count_of(const std::string &sql, const std::string &part) {
	size_t n = 0;
	for (auto at = sql.find(part); at != std::string::npos; at = sql.find(part, at + 1)) {
		++n;
	}
	return n;
}

} // namespace

// Which form an aggregate takes: plain where the rows the block joins hold each binding once, a
// table of its own over distinct bindings where they would repeat it, correlated where its own
// variables are fixed by its keys. An aggregated block joins only what it reads outside its
// conditions; what it only tests is quantified, so its rows do not repeat for it.
TEST(AggregateForms, ChosenByWhatTheJoinsRepeat) {
	struct Row {
		const char *what;
		std::string text;
		std::vector<std::string> present, absent;
	};
	const std::string works = "[14,works_at,p,[5,,w]]";
	const std::vector<Row> rows = {
	    {"a count of persons per company: the persons grouped by their employer before the companies are joined, "
		 "each person once, counted without DISTINCT",
		 grouped("[1,name,c][6,count,,[0,p,Person][12,,,[0,c,Company]]]", kEmployer, "[0,c,Company]",
		         kPersonsAndCompanies),
		 {"INNER JOIN (SELECT \"p\".\"employer_id\" AS \"k1\", count(*) AS \"v\" FROM",
		  "GROUP BY \"p\".\"employer_id\") AS \"_vk_a1\""},
		 {"SELECT DISTINCT", "count(DISTINCT", "EXISTS", "GROUP BY \"c\""}},
	    {"revenue per country: the persons only test which companies count, once each",
		 grouped("[1,country,c][6,sum,,[1,revenue,c][12,,,[1,country,c]]]", kEmployer, "[1,country,c]",
		         kPersonsAndCompanies),
		 {"SELECT \"c\".\"country\" AS \"country\", sum(\"c\".\"revenue\") AS \"val\" FROM \"company\" AS "
		  "\"c\" WHERE (EXISTS (SELECT 1 FROM (SELECT 'Person'"},
		 {"_vk_a", "CROSS JOIN"}},
	    {"a person's company is fixed by the person: its revenue per person is plain",
		 grouped("[1,name,p][6,sum,,[1,revenue,c][12,,,[0,p,Person]]]", kEmployer, "[0,p,Person]",
		         kPersonsAndCompanies),
		 {"sum(\"c\".\"revenue\")", "CROSS JOIN \"company\" AS \"c\""},
		 {"_vk_a", "EXISTS"}},
	    {"revenue beside a head count per country: the count gets a table, joined to every group",
		 grouped("[1,country,c][6,sum,,[1,revenue,c][12,,,[1,country,c]]][6,count,,[0,p,Person][12,,,[1,country,c]]]",
		         kEmployer, "[1,country,c]", kPersonsAndCompanies),
		 {"sum(\"c\".\"revenue\") AS \"val\"", "coalesce(any_value(\"_vk_a1\".\"v\"), 0)",
		  "INNER JOIN (SELECT \"c\".\"country\" AS \"k1\", count(*) AS \"v\" FROM"},
		 {"SELECT DISTINCT"}},
	    {"companies worked at, summed per employer's country: a DISTINCT layer over the bindings",
		 grouped("[1,country,c][6,sum,,[1,revenue,w][12,,,[1,country,c]]]", kEmployer + works, "[1,country,c]",
		         kPersonsAndCompanies + "[0,w,Company]"),
		 {"(SELECT DISTINCT \"c\".\"country\" AS \"k1\", \"w\".\"id\" AS \"b1\", \"w\".\"revenue\" AS "
		  "\"x\" FROM"},
		 {"sum(\"w\".\"revenue\") AS \"val\""}},
	    {"min and max do not mind repeated rows",
		 grouped("[1,country,c][6,max,,[1,revenue,w][12,,,[1,country,c]]]", kEmployer + works, "[1,country,c]",
		         kPersonsAndCompanies + "[0,w,Company]"),
		 {"max(\"w\".\"revenue\")"},
		 {"_vk_a"}},
	    {"a scalar mark beside a grouped count: its own table, no DISTINCT layer, the count stays plain",
		 grouped("[6,count,,[0,p,Person][12,,,[0,c,Company]]][6,count,,[0,p,Person][5,vesk_scalar_agg,true]]",
		         kEmployer, "[0,c,Company]", kPersonsAndCompanies),
		 {"INNER JOIN (SELECT \"p\".\"employer_id\" AS \"k1\", count(*) AS \"v\" FROM",
		  "CROSS JOIN (SELECT count(*) AS \"v\" FROM"},
		 {"SELECT DISTINCT"}},
	    {"a private count over rows tied only to the company's key: grouped on its own rows and joined",
		 grouped("[0,c,Company][6,count,,[0,p,Person][11,,," + kEmployer + "][12,,,[0,c,Company]]]", "",
		         "[0,c,Company]", "[0,c,Company][0,p,Person]"),
		 {"LEFT JOIN (SELECT \"p\".\"employer_id\" AS \"k1\", count(*) AS \"v\" FROM",
		  "coalesce(\"_vk_a1\".\"v\", 0) AS \"val\""},
		 {"(SELECT count(", "GROUP BY \"c\""}},
	    {"a private count per country does not fix its company: a table over the company's rows",
		 grouped("[1,country,c][6,count,,[0,p,Person][11,,," + kEmployer + "][12,,,[1,country,c]]]", "",
		         "[1,country,c]", "[0,c,Company][0,p,Person]"),
		 {"LEFT JOIN (SELECT \"c\".\"country\" AS \"k1\", count(", "GROUP BY \"c\".\"country\") AS \"_vk_a1\""},
		 {"(SELECT count("}},
	    {"an outer join keeps its rows: the copy joins it too and counts over distinct bindings",
		 grouped("[1,country,c][6,sum,,[1,revenue,c][12,,,[1,country,c]]]", "", "[1,country,c]",
		         "[0,c,Company][0,p,Person[1,staff,c][5,optional,true]]"),
		 {"LEFT JOIN (SELECT 'Person'", "SELECT DISTINCT \"c\".\"country\" AS \"k1\", \"c\".\"id\" AS \"b1\""},
		 {"EXISTS"}},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.what);
		auto sql = sql_of(r.text);
		for (const auto &p : r.present) {
			EXPECT_TRUE(has(sql, p)) << p << "\n" << sql;
		}
		for (const auto &a : r.absent) {
			EXPECT_FALSE(has(sql, a)) << a << "\n" << sql;
		}
	}
}

// A derived table's copy quantifies what its aggregate does not read and leaves out what the group
// already implies; a table with a row for every group is inner-joined and spares the block's test.
// A key variable its rows fix by an equality with a value of theirs is left out as well, the value
// keying the table: the rows are aggregated alone before anything is joined to them.
TEST(AggregateForms, DerivedCopiesJoinOnlyWhatTheyRead) {
	auto sql = sql_of(grouped("[1,name,c][6,sum,,[1,age,p][12,,,[0,c,Company]]][6,count,,[1,staff,c][12,,,[0,c,"
	                          "Company]]]",
	                          kEmployer, "[0,c,Company]", kPersonsAndCompanies));
	EXPECT_EQ(count_of(sql, "EXISTS"), 0u) << sql;
	EXPECT_TRUE(has(sql, "INNER JOIN (SELECT \"p\".\"employer_id\" AS \"k1\", sum(\"p\".\"age\") AS \"v\" "
	                     "FROM (SELECT 'Person'"))
	    << sql;
	EXPECT_TRUE(has(sql, "GROUP BY \"p\".\"employer_id\") AS \"_vk_a1\" ON (\"c\".\"id\" IS NOT DISTINCT FROM")) << sql;
	EXPECT_EQ(count_of(sql, "INNER JOIN (SELECT \"c\".\"id\" AS \"k1\""), 1u) << sql;
	EXPECT_TRUE(has(sql, "FROM \"company\" AS \"c\" INNER JOIN (SELECT")) << sql;
	// With an own filter a group may have no row there: outer-joined, the block tests for itself.
	sql = sql_of(grouped("[1,name,c][6,sum,,[1,age,p][11,,,[2,%3E,,[1,age,p][5,,40]]][12,,,[0,c,Company]]][6,"
	                     "count,,[1,staff,c][12,,,[0,c,Company]]]",
	                     kEmployer, "[0,c,Company]", kPersonsAndCompanies));
	EXPECT_TRUE(has(sql, "LEFT JOIN (SELECT \"p\".\"employer_id\" AS \"k1\", sum(\"p\".\"age\") AS \"v\"")) << sql;
	EXPECT_TRUE(has(sql, "WHERE (\"p\".\"age\" > 40) GROUP BY \"p\".\"employer_id\"")) << sql;
	EXPECT_TRUE(has(sql, "WHERE (EXISTS (SELECT 1 FROM")) << sql;
}

// Aggregate conditions stand where the aggregate is read: HAVING for the block's own, WHERE for a
// correlated one, and a count over variables of its own compared with zero is an EXISTS.
TEST(AggregateForms, ConditionsGoWhereTheirAggregatesAreRead) {
	auto sql =
	    sql_of(grouped("[1,country,c]",
		               kEmployer + "[2,%3E,,[6,sum,,[1,revenue,w][12,,,[1,country,c]]][5,,100]][14,works_at,p,[5,,w]]",
		               "[1,country,c]", kPersonsAndCompanies + "[0,w,Company]"));
	// The derived value is read where each row meets its table, before the rows are grouped.
	EXPECT_TRUE(has(sql, " WHERE (\"_vk_a1\".\"v\" > 100)")) << sql;
	EXPECT_EQ(count_of(sql, "any_value("), 0u) << sql;
	EXPECT_FALSE(has(sql, "HAVING")) << sql;
	sql = sql_of(grouped("[1,country,c]", kEmployer + "[2,%3E,,[6,sum,,[1,revenue,c][12,,,[1,country,c]]][5,,100]]",
	                     "[1,country,c]", kPersonsAndCompanies));
	EXPECT_TRUE(has(sql, " GROUP BY \"c\".\"country\" HAVING (sum(\"c\".\"revenue\") > 100)")) << sql;
	sql = sql_of(query("[1,name,c]", "[2,%3E,,[6,count,,[0,p,Person][11,,," + kEmployer + "]][5,,1]]",
	                   "[0,c,Company][0,p,Person]"));
	EXPECT_TRUE(has(sql, "WHERE ((SELECT count(")) << sql;
	EXPECT_FALSE(has(sql, "HAVING")) << sql;
	for (const char *op : {"%21%3D", "%3D%3D"}) {
		sql = sql_of(query("[1,name,c]",
		                   std::string("[2,") + op + ",,[6,count,,[0,p,Person][11,,," + kEmployer + "]][5,,0]]",
		                   "[0,c,Company][0,p,Person]"));
		EXPECT_TRUE(
		    has(sql, std::string(op[1] == '2' ? "WHERE (EXISTS (SELECT 1 FROM" : "WHERE (NOT EXISTS (SELECT 1 FROM")))
		    << sql;
		EXPECT_FALSE(has(sql, "count(")) << sql;
	}
}

// A grouped block's select list holds no subquery (its WHERE would reach the items after it in the
// library's WHERE-to-HAVING scan): a test moves into a lateral join, a correlated aggregate into a
// table keyed like the block.
TEST(AggregateForms, GroupedSelectListHoldsNoSubquery) {
	const std::string from = "[0,c,Company][0,q,Person][0,p,Person][0,r,Person]";
	auto older = [](const char *v) {
		return std::string("[11,,,[2,%3D,,[1,employer,") + v + "][0,c,Company]][2,%3E,,[1,age," + v + "][5,,40]]]";
	};
	auto select = [&](const std::string &key) {
		return "[6,count,,[0,q,Person][12,,," + key + "]][6,count,,[0,p,Person]" + older("p") + "[12,,," + key +
		       "]][2,%21%3D,,[6,count,,[0,r,Person]" + older("r") + "][5,,0]]";
	};
	const std::string employs = "[2,%3D,,[1,employer,q][0,c,Company]]";
	auto sql = sql_of(grouped("[1,country,c]" + select("[1,country,c]"), employs, "[1,country,c]", from));
	EXPECT_TRUE(has(sql, "CROSS JOIN LATERAL (SELECT (EXISTS (SELECT 1 FROM")) << sql;
	EXPECT_TRUE(has(sql, "LEFT JOIN (SELECT \"c\".\"country\" AS \"k1\", count(*) AS \"v\" FROM")) << sql;
	EXPECT_TRUE(has(sql, "AND (\"p\".\"age\" > 40) GROUP BY \"c\".\"country\")")) << sql;
	EXPECT_TRUE(has(sql, " GROUP BY \"c\".\"country\", \"_vk_l1\".\"v\"")) << sql;
	auto select_list = sql.substr(0, sql.find(" FROM "));
	EXPECT_FALSE(has(select_list, "(SELECT")) << sql;
	// Keys that fix everything the block joins, every aggregate in a table of its own: each row is its
	// own group, so the tables' values are read as they stand and nothing is grouped or hoisted.
	sql = sql_of(grouped("[1,name,c]" + select("[0,c,Company]"), employs, "[0,c,Company]", from));
	EXPECT_TRUE(has(sql, "LEFT JOIN (SELECT \"c\".\"id\" AS \"k1\", count(*) AS \"v\" FROM")) << sql;
	EXPECT_TRUE(has(sql, "SELECT \"c\".\"name\" AS \"name\", coalesce(\"_vk_a1\".\"v\", 0) AS \"val\"")) << sql;
	EXPECT_FALSE(has(sql, "GROUP BY \"c\".\"id\", \"c\".\"name\"")) << sql;
	EXPECT_FALSE(has(sql, "LATERAL")) << sql;
	// Without a GROUP BY, a count over rows tied only to the company's key is grouped on its own rows:
	// the select list holds no subquery either.
	sql = sql_of(grouped("[0,c,Company][6,count,,[0,p,Person][11,,," + kEmployer + "][12,,,[0,c,Company]]]", "",
	                     "[0,c,Company]", "[0,c,Company][0,p,Person]"));
	EXPECT_FALSE(has(sql, "LATERAL")) << sql;
	EXPECT_FALSE(has(sql.substr(0, sql.find(" FROM \"company\"")), "(SELECT")) << sql;
	EXPECT_TRUE(has(sql, "LEFT JOIN (SELECT \"p\".\"employer_id\" AS \"k1\", count(*) AS \"v\"")) << sql;
}

// A key is grouped by what it reads outside its aggregates; a column indexed by an aggregate has no
// such part of its own, and is refused at that column on both roads, never followed into itself.
TEST(AggregateForms, AColumnIndexedByAnAggregateIsNoGroupingKey) {
	const std::string column = "[1,name,p[6,count,,]]";
	const std::vector<std::pair<const char *, std::string>> shapes = {
	    {"the query's key", grouped("[1,name,p]", "", column, "[0,p,Person]")},
	    {"the key inside an expression", grouped("[1,name,p]", "", "[2,%2B,,[5,,1]" + column + "]", "[0,p,Person]")},
	    {"a nested column", grouped("[1,name,p]", "", "[1,name,p[1,age,p[6,max,,[1,age,p]]]]", "[0,p,Person]")},
	    {"a PER key", query("[6,sum,,[1,age,p][12,,," + column + "]]", "", "[0,p,Person]")},
	};
	for (const auto &[name, text] : shapes) {
		SCOPED_TRACE(name);
		for (auto road : {CompileRoad::Compile, CompileRoad::Direct}) {
			auto e = error_of(text, road);
			EXPECT_NE(e.find("a grouping key reads a column whose index holds an aggregate (COLUMN 'name' at offset"),
			          std::string::npos)
			    << e;
		}
	}
}

TEST(AggregateForms, RollupTakesOnlyAggregatesInlineAtEveryLevel) {
	auto sql = sql_of("[9,,,[10,,,[1,name,c][6,count,,[0,p,Person]]][11,,," + kEmployer +
	                  "][12,rollup,,[0,c,Company]][13,,," + kPersonsAndCompanies + "][15,,,]]");
	EXPECT_TRUE(has(sql, "GROUP BY ROLLUP ((\"c\".\"id\", \"c\".\"name\"))")) << sql;
	// Persons only tested repeat no company: its revenue is summed once at every level.
	sql = sql_of("[9,,,[10,,,[1,country,c][6,sum,,[1,revenue,c]]][11,,," + kEmployer +
	             "][12,rollup,,[1,country,c]][13,,," + kPersonsAndCompanies + "][15,,,]]");
	EXPECT_TRUE(has(sql, "sum(\"c\".\"revenue\") AS \"val\" FROM \"company\" AS \"c\" WHERE (EXISTS")) << sql;
	// Grouped by a person's name too, a company repeats per person: refused.
	auto e = error_of("[9,,,[10,,,[1,country,c][1,name,p][6,sum,,[1,revenue,c]]][11,,," + kEmployer +
	                  "][12,rollup,,[1,country,c][1,name,p]][13,,," + kPersonsAndCompanies + "][15,,,]]");
	EXPECT_TRUE(has(e, "cannot be combined with rollup(...)")) << e;
}

// The pinned DuckDB can answer row_number() <= 1 over one ordering term with a row whose key is
// unknown, and only in some runs: the shape itself is what a test can catch.
TEST(Windows, RowNumberNeverOrdersByOneTermAlone) {
	const std::vector<std::string> texts = {
	    query("[1,name,c][6,row_number,,[12,,,][6,sort_keys,,[6,sort_key_ASC,,[1,revenue,c]]]]", "", "[0,c,Company]"),
	    query("[1,name,p]", "[6,top,1,[12,,,[1,employer,p]][6,sort_keys,,[6,sort_key_DESC,,[1,age,p]]]]",
		      "[0,p,Person]"),
	    query("[1,name,p]",
		      "[6,bottom,Parameter(k),[12,,,[0,c,Company]][6,sort_keys,,[6,sort_key_DESC,,[1,age,p]]]]" + kEmployer,
		      kPersonsAndCompanies),
	    query("[1,name,p]",
		      "[2,%3C%3D,,[6,row_number,,[12,,,[1,employer,p]][6,sort_keys,,[6,sort_key_ASC,,[1,age,"
		      "p]]]][5,,1]]",
		      "[0,p,Person]")};
	for (const auto &t : texts) {
		auto sql = sql_of(t);
		auto at = sql.find("row_number() OVER (");
		ASSERT_NE(at, std::string::npos) << sql;
		// The ORDER BY terms of the window, counted at its own parenthesis depth.
		auto order = sql.find("ORDER BY ", at) + 9;
		size_t terms = 1;
		for (int depth = 0; order < sql.size() && depth >= 0; ++order) {
			depth += sql[order] == '(' ? 1 : sql[order] == ')' ? -1 : 0;
			terms += depth == 0 && sql[order] == ',' ? 1 : 0;
		}
		EXPECT_EQ(terms, 2u) << sql;
		EXPECT_TRUE(has(sql, " IS NULL) ASC NULLS LAST, ")) << sql;
	}
	// Bottom-k inverts the direction and keeps unknown values last; partitions use identities.
	auto sql = sql_of(texts[2]);
	EXPECT_TRUE(has(sql, "PARTITION BY \"c\".\"id\" ORDER BY (\"p\".\"age\" IS NULL) ASC NULLS LAST, \"p\".\"age\" "
	                     "ASC NULLS LAST) <= '__VESK_PARAM_k__')"))
	    << sql;
	EXPECT_TRUE(has(error_of(texts[2], CompileRoad::Direct), "query parameter 'k' needs a value"));
}

TEST(Windows, AreNeverGroupingKeysAndTheirConditionsGoToQualify) {
	auto sql = sql_of(query("[1,country,c][6,sum,,[1,revenue,c]][6,rank,,[12,,,][6,sort_keys,,[6,sort_key_DESC,,[6,"
	                        "sum,,[1,revenue,c]]]]]",
	                        "", "[0,c,Company]"));
	EXPECT_TRUE(has(sql, "rank() OVER (ORDER BY sum(\"c\".\"revenue\") DESC NULLS LAST) AS \"rank_2\" FROM \"company\" "
	                     "AS \"c\" GROUP BY \"c\".\"country\""))
	    << sql;
	sql = sql_of(query("[1,name,c]",
	                   "[2,%3C%3D,,[6,dense_rank,,[12,,,[1,country,c]][6,sort_keys,,[6,sort_key_DESC,,[1,revenue,c]]]]["
	                   "5,,1]]",
	                   "[0,c,Company]"));
	EXPECT_TRUE(has(sql, " QUALIFY (dense_rank() OVER (PARTITION BY \"c\".\"country\" ORDER BY \"c\".\"revenue\" "
	                     "DESC NULLS LAST) <= 1)"))
	    << sql;
	EXPECT_FALSE(has(sql, "WHERE")) << sql;
	for (const char *bad : {"[6,rank,,[12,,,]]", "[6,nth_value,,[1,name,c][12,,,][6,sort_keys,,]]", "[6,ntile,,]"}) {
		auto e = error_of(query(bad, "", "[0,c,Company]"));
		EXPECT_EQ(e.rfind("vesk compile error: ", 0), 0u) << e;
	}
}

// The flag says the query's own conditions can never hold; conditions of optional joins and of
// subqueries do not decide it.
TEST(Contradiction, OnlyTheRootsOwnConstantConditionsCount) {
	struct Row {
		std::string filters, from;
		bool flag;
	};
	for (const Row &r : std::vector<Row>{
	         {"[2,%3D%3D,,[5,,1][5,,2]]", "[0,p,Person]", true},
	         {"[2,in,,[1,age,p][26,,,]]", "[0,p,Person]", true},
	         {"[5,,False]", "[0,p,Person]", true},
	         {"[3,%26,,[5,,True][2,%3E,,[5,,1][5,,2]]]", "[0,p,Person]", true},
	         {"[2,%3D,,[5,,%27__VESK_PARAM_a__%27][5,,5]]", "[0,p,Person]", false},
	         {"[6,NOT,,[2,%3D,,[1,employer,p][0,c,Company]]]", kPersonsAndCompanies, false},
	         {"[2,%21%3D,,[6,count,,[0,c,Company][11,,,[2,%3D%3D,,[5,,1][5,,2]]]][5,,0]]", kPersonsAndCompanies, false},
	         {"[2,%3E,,[1,age,p][5,,1]]", "[0,p,Person]", false}}) {
		SCOPED_TRACE(r.filters);
		EXPECT_EQ(compile_node_text(query("[1,name,p]", r.filters, r.from), cat(), CompileRoad::Compile).contradiction,
		          r.flag);
	}
}

// A member stored only on an ancestor's table is read there only when a foreign key proves that
// the concept's key is the ancestor's key; otherwise the entities are another concept's.
TEST(Members, StoredOnAnAncestorAreReadThroughAProvenKey) {
	auto c = cases::example_catalog();
	c.register_property("Person", "nickname", "nick");
	c.register_relationship("Person", "mentor", "Person", "FK:mentor_id");
	const auto text =
	    query("[1,name,e][1,nickname,e]", "[2,%3D,,[1,mentor,e][0,m,Person]]", "[0,e,Employee][0,m,Person]");
	auto refused = [&](const catalog::Catalog &cat_) {
		try {
			compile_node_text(text, cat_, CompileRoad::Compile);
		} catch (const EngineError &e) {
			return std::string(e.what());
		}
		return std::string();
	};
	EXPECT_TRUE(has(refused(c), "of concept 'Employee' is stored only on ancestor 'Person'"));
	c.register_foreign_key({"employee", "id"}, {"person", "id"}, true);
	auto sql = compile_node_text(text, c, CompileRoad::Compile).sql;
	// One join per variable and ancestor, to-one, outer so an entity without its row keeps its own.
	EXPECT_TRUE(has(sql, "LEFT JOIN \"person\" AS \"_vk_p1\" ON (\"_vk_p1\".\"id\" = \"e\".\"id\")")) << sql;
	EXPECT_EQ(count_of(sql, "AS \"_vk_p1\""), 1u) << sql;
	EXPECT_TRUE(has(sql, "\"_vk_p1\".\"nick\" AS \"nickname\"")) << sql;
	EXPECT_TRUE(has(sql, "(\"_vk_p1\".\"mentor_id\" = \"m\".\"id\")")) << sql;
	// A foreign key to another column proves nothing.
	auto other = cases::example_catalog();
	other.register_property("Person", "nickname", "nick");
	other.register_relationship("Person", "mentor", "Person", "FK:mentor_id");
	other.register_foreign_key({"employee", "id"}, {"person", "badge"}, true);
	EXPECT_TRUE(has(refused(other), "is stored only on ancestor 'Person'"));
}

// A value variable is bound per scope by a VALUED link's column or by a positive equality (in
// order, deferred until what it reads is bound); every other occurrence reads the binding.
TEST(ValueVariables, AreBoundByLinksAndEqualities) {
	const std::string v = "[0,v,Primitive]", w = "[0,w,Primitive]", s = "[0,s,Primitive]";
	auto sql =
	    sql_of(query("[1,name,p]" + v,
		             "[2,%3D,,[2,%2B,,[5,,1]" + w + "]" + v + "][2,%3D,,[1,age,p]" + w + "][2,%3E,,[5,,44]" + v + "]",
		             "[0,p,Person]"));
	EXPECT_TRUE(has(sql, "SELECT \"p\".\"name\" AS \"name\", (1 + \"p\".\"age\") AS \"v\" FROM")) << sql;
	EXPECT_TRUE(has(sql, "WHERE (44 > (1 + \"p\".\"age\"))")) << sql;
	EXPECT_EQ(count_of(sql, "WHERE"), 1u) << sql;
	// The link comes later in the filters, yet binds first; the equality with it is a condition.
	sql = sql_of(query("[1,name,p]" + s, "[2,%3D,,[5,,2020-01-01]" + s + "][27,works_at,p,[5,,c]" + s + "]",
	                   "[0,p,Person][0,c,Company]"));
	EXPECT_TRUE(has(sql, "\"_vk_j1\".\"since\" AS \"s\"")) << sql;
	EXPECT_TRUE(has(sql, "WHERE (DATE '2020-01-01' = \"_vk_j1\".\"since\")")) << sql;
	auto e = error_of(query("[1,name,p]" + v, "[2,%3E,,[1,age,p]" + v + "]", "[0,p,Person]"));
	EXPECT_TRUE(has(e, "value variable 'v' is not bound by any equality")) << e;
	e = error_of(
	    query("[1,name,p]" + s, "[4,%7C,,[27,works_at,p,[5,,c]" + s + "][5,,True]]", "[0,p,Person][0,c,Company]"));
	EXPECT_TRUE(has(e, "value variable 's' cannot be bound inside a disjunction, negation or aggregate filter")) << e;
}

namespace {

// {Supplier} supplies {Part} to {Project}: one bridge row per triple, the part's key in field_1.
// A local supplier keeps its rows in a bridge of its own, so a supplier variable reads both.
catalog::Catalog supplies_catalog() {
	catalog::Catalog c;
	c.register_concept("Supplier", "supplier", "id", "");
	c.register_concept("LocalSupplier", "local_supplier", "id", "Supplier");
	c.register_concept("Part", "part", "id", "");
	c.register_concept("Project", "project", "id", "");
	c.register_concept("Batch", "batch", "code,year", "");
	for (const char *concept_name : {"Supplier", "LocalSupplier", "Part", "Project"}) {
		c.register_property(concept_name, "id", "id");
		c.register_property(concept_name, "name", "name");
	}
	c.register_relationship("Supplier", "supplies", std::string("Project"),
	                        std::string("JT:rel_supplier_supplies_project:source_id:target_id"));
	c.register_relationship("LocalSupplier", "supplies", std::string("Project"),
	                        std::string("JT:rel_local_supplies_project:source_id:target_id"));
	c.register_relationship("Part", "batch", std::string("Batch"), std::string("JT:rel_part_batch_project:src:tgt"));
	c.register_relationship("Part", "maker", std::string("Supplier"), std::string("FK:maker_id"));
	c.register_relationship("Project", "parts", std::string("Part"), std::string("FKT:project_id"));
	return c;
}

// The SQL, or the engine's message when the text is refused.
std::string compiled(const std::string &text, const catalog::Catalog &c, CompileRoad road = CompileRoad::Compile) {
	try {
		return compile_node_text(text, c, road).sql;
	} catch (const EngineError &e) {
		return e.what();
	}
}

const std::string kSupplyFrom = "[0,s,Supplier][0,p,Part][0,j,Project]";

} // namespace

// A link names every participant in call order: the first of two binds the middle column (the
// key as the text it holds), the last is the target; the same in a join, an EXISTS test and an
// optional link, through a tagged union of bridges too.
TEST(Links, SeveralParticipantsBindTheMiddleColumnAndTheTarget) {
	const auto c = supplies_catalog();
	const std::string middle = "(\"_vk_j1\".\"field_1\" = CAST(\"p\".\"id\" AS VARCHAR))";
	for (const std::string filters : {"[14,supplies,s,[5,,p][5,,j]]", "[6,NOT,,[14,supplies,s,[5,,p][5,,j]]]",
	                                  "[4,%7C,,[14,supplies,s,[5,,p][5,,j]][2,%3D,,[1,name,j][5,,%27x%27]]]",
	                                  "[14,supplies,s,[5,,p][5,,j][5,optional,true]]"}) {
		SCOPED_TRACE(filters);
		auto sql = compiled(query("[1,name,s][1,name,p][1,name,j]", filters, kSupplyFrom), c);
		EXPECT_TRUE(has(sql, middle)) << sql;
		EXPECT_TRUE(has(sql, "(\"_vk_j1\".\"target_id\" = \"j\".\"id\")") ||
		            has(sql, "(\"j\".\"id\" = \"_vk_j1\".\"target_id\")"))
		    << sql;
		// Each branch of the bridges' union carries the middle column.
		EXPECT_TRUE(has(sql, "\"target_id\", \"field_1\" FROM \"rel_supplier_supplies_project\" UNION ALL SELECT "
		                     "'LocalSupplier' AS \"_vk_concept\", \"source_id\", \"target_id\", \"field_1\" FROM "
		                     "\"rel_local_supplies_project\""))
		    << sql;
	}
	// The optional link attaches its target through the middle condition too, inside its group.
	auto sql = compiled(query("[1,name,s][1,name,j]", "[14,supplies,s,[5,,p][5,,j][5,optional,true]]", kSupplyFrom), c);
	ASSERT_TRUE(has(sql, "LEFT JOIN (")) << sql;
	EXPECT_GT(sql.find(middle), sql.find("LEFT JOIN (")) << sql;
	EXPECT_FALSE(has(sql.substr(sql.rfind(") ON (")), "field_1")) << sql;
	// A composite middle key is its identity text already.
	sql = compiled(query("[1,name,s]", "[14,supplies,s,[5,,b][5,,j]]", "[0,s,Supplier][0,b,Batch][0,j,Project]"), c);
	EXPECT_TRUE(has(sql, "(\"_vk_j1\".\"field_1\" = CONCAT_WS('_', ")) << sql;
	EXPECT_FALSE(has(sql, "CAST(CONCAT_WS")) << sql;
	// One participant reads no middle column.
	sql = compiled(query("[1,name,s]", "[14,supplies,s,[5,,j]]", kSupplyFrom), c);
	EXPECT_FALSE(has(sql, "field_1")) << sql;
	// A VALUED link's value past the bridge's value column is the middle's, in each branch too.
	sql = sql_of(query("[1,name,p]", "[27,works_at,p,[5,,c][5,,2020-01-01][5,,%27x%27]]", kPersonsAndCompanies));
	EXPECT_TRUE(has(sql, "(\"_vk_j1\".\"field_1\" = 'x')")) << sql;
	EXPECT_EQ(count_of(sql, "\"since\", \"field_1\" FROM"), 2u) << sql;
}

// A participant the storage has no column for is refused at its own node, naming the
// relationship and the participant; none is dropped.
TEST(Links, ParticipantWithoutAColumnIsRefusedAtItsOffset) {
	const auto c = supplies_catalog();
	struct Row {
		std::string filters, from, relationship, participant;
	};
	const std::string more = kSupplyFrom + "[0,x,Part]";
	for (const Row &r : std::vector<Row>{{"[14,supplies,s,[5,,p][5,,x][5,,j]]", more, "supplies", "x"},
	                                     {"[14,supplies,s,[5,,p][5,,x][5,,j][5,optional,true]]", more, "supplies", "x"},
	                                     {"[6,NOT,,[14,supplies,s,[5,,p][5,,x][5,,j]]]", more, "supplies", "x"},
	                                     {"[14,maker,p,[5,,j][5,,s]]", kSupplyFrom, "maker", "j"},
	                                     {"[14,maker,p,[5,,j][5,,s][5,optional,true]]", kSupplyFrom, "maker", "j"},
	                                     {"[14,parts,j,[5,,s][5,,p]]", kSupplyFrom, "parts", "s"}}) {
		SCOPED_TRACE(r.filters);
		const auto text = query("[1,name,s]", r.filters, r.from);
		auto e = compiled(text, c, CompileRoad::Direct);
		EXPECT_TRUE(has(e, "vesk compile error: relationship '" + r.relationship + "' has no column for participant '" +
		                       r.participant + "'"))
		    << e;
		const auto at = text.find("[5,," + r.participant + "]", text.find("[14,"));
		EXPECT_TRUE(has(e, "at offset " + std::to_string(at) + ",")) << e;
		EXPECT_EQ(compiled(text, c), e);
	}
}

// A partitioned top-k whose limit is a parameter carries the quoted marker in its value field:
// the QUALIFY bound on the compile road, a refusal on the direct road, where it has no value.
TEST(Windows, PartitionedTopKTakesTheQuotedParameterMarker) {
	for (const std::string limit : {"'__VESK_PARAM_k__'", "%27__VESK_PARAM_k__%27", "Parameter(k)"}) {
		SCOPED_TRACE(limit);
		const auto text = query(
		    "[1,name,p]", "[6,top," + limit + ",[12,,,[1,employer,p]][6,sort_keys,,[6,sort_key_DESC,,[1,age,p]]]]",
		    "[0,p,Person]");
		auto sql = sql_of(text);
		EXPECT_TRUE(has(sql, " QUALIFY (row_number() OVER (PARTITION BY \"p\".\"employer_id\" ORDER BY (\"p\".\"age\" "
		                     "IS NULL) ASC NULLS LAST, \"p\".\"age\" DESC NULLS LAST) <= '__VESK_PARAM_k__')"))
		    << sql;
		auto e = error_of(text, CompileRoad::Direct);
		EXPECT_TRUE(has(e, "query parameter 'k' needs a value: run the query with params (top-k 'top' at offset " +
		                       std::to_string(text.find("[6,top,")) + ","))
		    << e;
	}
	for (const std::string limit : {"'__VESK_PARAM_1k__'", "'__VESK_PARAM_k__", "%2527__VESK_PARAM_k__%2527", "k"}) {
		auto e = error_of(query(
		    "[1,name,p]", "[6,top," + limit + ",[12,,,[1,employer,p]][6,sort_keys,,[6,sort_key_DESC,,[1,age,p]]]]",
		    "[0,p,Person]"));
		EXPECT_TRUE(has(e, "is neither a number nor a parameter")) << e;
	}
}

namespace {

// Percent-encodes, in every occurrence of each token in `text`, its first byte that is not a
// separator, as a writer that escapes the field could have spelled a byte it keeps.
std::string respelled(const std::string &text, const std::vector<std::string> &tokens) {
	std::set<size_t> encode;
	for (const auto &t : tokens) {
		const size_t skip = t.find_first_not_of(",[]");
		for (size_t at = text.find(t); at != std::string::npos; at = text.find(t, at + 1)) {
			encode.insert(at + skip);
		}
	}
	std::string out;
	for (size_t i = 0; i < text.size(); ++i) {
		if (encode.count(i)) {
			char hex[4];
			std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(text[i]));
			out += hex;
		} else {
			out += text[i];
		}
	}
	return out;
}

} // namespace

// The names, kinds and directions of windows, top-k and the query options arrive percent-encoded;
// each field is decoded once, so either spelling of a name compiles to the same SQL.
TEST(FieldSpellings, EncodedAndPlainNamesCompileAlike) {
	const std::string company = "[0,c,Company]";
	const std::string sorts = "[6,sort_keys,,[6,sort_key_DESC,,[1,revenue,c]][6,sort_key_ASC,,[1,name,c]]]";
	struct Row {
		std::string projections, filters, options;
		std::vector<std::string> tokens;
	};
	for (const Row &r : std::vector<Row>{
	         {"[1,name,c][6,rank,,[12,,,[1,country,c]]" + sorts + "]", "", "", {"rank", "DESC", "ASC", "sort_key"}},
	         {"[6,dense_rank,,[12,,,]" + sorts + "][6,cume_dist,,[12,,,]" + sorts + "]",
			  "",
			  "",
			  {"dense_rank", "cume_dist", "sort_keys"}},
	         {"[6,cumsum_asc,,[1,revenue,c][12,,,]" + sorts + "][6,cummax_asc,,[1,revenue,c][12,,,]" + sorts + "]",
			  "",
			  "",
			  {"cumsum_asc", "cummax_asc", "_asc"}},
	         {"[6,nth_value,,[1,name,c][12,,,]" + sorts + "[6,window_index,,[5,,2]]]",
			  "",
			  "",
			  {"nth_value", "window_index"}},
	         {"[6,lead,,[1,name,c][12,,,]" + sorts + "[6,lag_offset,,[5,,2]][6,lag_default,,[5,,%27-%27]]]",
			  "",
			  "",
			  {"lead", "lag_offset", "lag_default"}},
	         {"[6,count_over,,[12,,,[1,country,c]]][6,sum_over,,[1,revenue,c][12,,,[1,country,c]]]",
			  "",
			  "",
			  {"count_over", "sum_over", "_over"}},
	         {"[1,name,c]", "[6,bottom,2,[12,,,[1,country,c]]" + sorts + "]", "", {"bottom", ",2,", "DESC"}},
	         {"[1,name,c]", "[6,top,'__VESK_PARAM_k__',[12,,,[1,country,c]]" + sorts + "]", "", {"top", "'"}},
	         {"[1,name,c]",
			  "",
			  "[16,,,[5,limit,3][5,limit_kind,bottom][6,sort_key_DESC,,[1,revenue,c]]]",
			  {",3]", "bottom", "DESC"}},
	         {"[1,name,c]",
			  "",
			  "[16,,,[5,limit,'__VESK_PARAM_n__'][5,limit_kind,top][6,sort_key_ASC,,[1,name,c]]]",
			  {"'", "top", "ASC"}}}) {
		const auto plain = "[9,,,[10,,," + r.projections + "][11,,," + r.filters + "][12,,,][13,,," + company +
		                   "][15,,,]" + r.options + "]";
		const auto encoded = respelled(plain, r.tokens);
		SCOPED_TRACE(encoded);
		for (const auto &t : r.tokens) {
			ASSERT_TRUE(has(plain, t)) << t;
		}
		EXPECT_EQ(sql_of(encoded), sql_of(plain));
	}
}

// Decoded once means once: a field encoded twice reads as the text of its escapes, which names no
// window, kind or limit, and is refused as that text.
TEST(FieldSpellings, FieldsAreDecodedOnce) {
	const std::string sorts = "[6,sort_keys,,[6,sort_key_DESC,,[1,revenue,c]]]";
	struct Row {
		std::string projections, filters, options, message;
	};
	for (const Row &r : std::vector<Row>{
	         {"[6,%2572ank,,[12,,,]" + sorts + "]", "", "", "function '%72ank' is not available in queries"},
	         {"[1,name,c]", "[6,%2574op,2,[12,,,[1,country,c]]" + sorts + "]", "",
			  "function '%74op' is not available in queries"},
	         {"[1,name,c]", "[6,top,%2532,[12,,,[1,country,c]]" + sorts + "]", "",
			  "limit '%32' is neither a number nor a parameter"},
	         {"[1,name,c]", "", "[16,,,[5,limit,3][5,limit_kind,%2574op]]", "unknown limit kind '%74op'"},
	         {"[1,name,c]", "", "[16,,,[5,limit,%2527__VESK_PARAM_n__%2527][5,limit_kind,top]]",
			  "limit '%27__VESK_PARAM_n__%27' is neither a number nor a parameter"}}) {
		const auto text = "[9,,,[10,,," + r.projections + "][11,,," + r.filters +
		                  "][12,,,][13,,,[0,c,Company]][15,,,]" + r.options + "]";
		SCOPED_TRACE(text);
		EXPECT_TRUE(has(error_of(text), r.message)) << error_of(text);
	}
	// A direction encoded twice is no DESC: the term orders ascending, as any other direction text.
	const auto text = [](const std::string &direction) {
		return "[9,,,[10,,,[1,name,c]][11,,,][12,,,][13,,,[0,c,Company]][15,,,][16,,,[5,limit_kind,top][6,sort_key_" +
		       direction + ",,[1,revenue,c]]]]";
	};
	EXPECT_EQ(sql_of(text("%2544ESC")), sql_of(text("ASC")));
	EXPECT_NE(sql_of(text("%44ESC")), sql_of(text("ASC")));
}

namespace {

// Persons name their employer by its code: the foreign-key store's entry says which column of
// the company the person's column holds.
catalog::Catalog employer_code_catalog(const std::optional<catalog::ColumnRef> &parent) {
	catalog::Catalog c;
	c.register_concept("Company", "company", "id", "");
	c.register_concept("Person", "person", "id", "");
	for (const char *m : {"id", "code", "name", "country"}) {
		c.register_property("Company", m, m);
	}
	for (const char *m : {"id", "name", "age"}) {
		c.register_property("Person", m, m);
	}
	c.register_relationship("Person", "employer", std::string("Company"), std::string("FK:employer_code"));
	if (parent) {
		c.register_foreign_key({"person", "employer_code"}, *parent, false);
	}
	return c;
}

} // namespace

// A foreign key's target column comes from the store's entry for (the source table, the column)
// when the entry refers to the target's table; otherwise the target's identity. Navigation, links
// and equalities with the target variable all compare with it; only a key entry proves to-one.
TEST(Links, ForeignKeyComparesWithTheColumnItsStoreEntryNames) {
	const std::string from = "[0,p,Person][0,c,Company]";
	const std::vector<std::string> texts = {
	    query("[1,name,p][1,name,c]", "", "[0,p,Person][0,c,Company[1,employer,p]]"),
	    query("[1,name,p][1,name,c]", "", "[0,p,Person][0,c,Company[1,employer,p][5,optional,true]]"),
	    query("[1,name,p]", "[14,employer,p,[5,,c]]", from),
	    // The company read beyond its identity, which the key would otherwise stand in for.
	    query("[1,name,p][1,name,c]", "[2,%3D,,[1,employer,p][0,c,Company]]", from),
	    query("[1,name,p][1,name,c]", "[2,%3D,,[0,c,Company][1,employer,p]]", from),
	    query("[1,name,p]", "[6,NOT,,[2,%3D,,[1,employer,p][0,c,Company]]]", from)};
	struct Row {
		std::optional<catalog::ColumnRef> parent;
		std::string column;
	};
	for (const Row &r : std::vector<Row>{{catalog::ColumnRef{"company", "code"}, "code"},
	                                     {catalog::ColumnRef{"company", "id"}, "id"},
	                                     {catalog::ColumnRef{"other_company", "code"}, "id"},
	                                     {std::nullopt, "id"}}) {
		const auto c = employer_code_catalog(r.parent);
		for (const auto &text : texts) {
			SCOPED_TRACE(text);
			auto sql = compiled(text, c);
			const std::string target = "\"c\".\"" + r.column + "\"";
			EXPECT_TRUE(has(sql, "(" + target + " = \"p\".\"employer_code\")") ||
			            has(sql, "(\"p\".\"employer_code\" = " + target + ")") ||
			            has(sql, "(\"p\".\"employer_code\" IN (SELECT " + target + " FROM "))
			    << sql;
			EXPECT_EQ(count_of(sql, "employer_code"), 1u) << sql;
		}
	}
	// Each person's company is one row only when the column is the company's key: persons summed
	// per country are otherwise counted over their distinct bindings.
	const std::string per_country = "[9,,,[10,,,[1,country,c][6,sum,,[1,age,p][12,,,[1,country,c]]]][11,,,][12,,,[1,"
	                                "country,c]][13,,,[0,p,Person][0,c,Company[1,employer,p]]][15,,,]]";
	EXPECT_FALSE(has(compiled(per_country, employer_code_catalog(catalog::ColumnRef{"company", "id"})), "DISTINCT"));
	EXPECT_TRUE(
	    has(compiled(per_country, employer_code_catalog(catalog::ColumnRef{"company", "code"})), "SELECT DISTINCT"));
}

// A company read only for its identity, which the person's column holds, reads that column in the
// key's type where the entry says the column has another.
TEST(Links, AKeyReadThroughAColumnOfAnotherTypeIsReadInTheKeysType) {
	const std::string text =
	    query("[1,name,p][1,id,c]", "[2,%3D,,[1,employer,p][0,c,Company]]", "[0,p,Person][0,c,Company]");
	for (const auto &read_as : std::vector<catalog::Text>{std::nullopt, std::string("BIGINT")}) {
		auto c = employer_code_catalog(std::nullopt);
		c.register_foreign_key({"person", "employer_code"}, {"company", "id"}, true, read_as);
		auto sql = compiled(text, c);
		EXPECT_FALSE(has(sql, "\"company\"")) << sql;
		EXPECT_EQ(has(sql, "CAST(\"p\".\"employer_code\" AS BIGINT)"), read_as.has_value()) << sql;
	}
}

// A query it embeds that defines a CTE its enclosing statement defines, as it stands, reads the
// enclosing one: one definition, read twice. One that differs keeps its own.
TEST(Compile, AnEmbeddedQueryReadsTheCtesItsStatementDefines) {
	auto with = [](const std::string &body) { return "[15,,,[5,t1,SELECT 7 AS \"v\"]" + body + "]"; };
	auto embedded = [&](const std::string &cte) {
		return "[9,,,[10,,,[1,v,t1]][11,,,][12,,,][13,,,]" + with(cte) + "]";
	};
	auto outer = [&](const std::string &inner) {
		return "[9,,,[10,,,[1,v,t1]][11,,,[2,%3D,,[1,v,t1]" + inner + "]][12,,,][13,,,]" + with("") + "]";
	};
	auto count = [](const std::string &sql, const std::string &part) {
		size_t n = 0;
		for (size_t at = sql.find(part); at != std::string::npos; at = sql.find(part, at + 1)) {
			++n;
		}
		return n;
	};
	auto same = sql_of(outer(embedded("")));
	EXPECT_EQ(count(same, "\"t1\" AS (SELECT 7"), 1u) << same;
	auto other = sql_of(outer(embedded("[5,t2,SELECT 8 AS \"v\"]")));
	EXPECT_EQ(count(other, "\"t1\" AS (SELECT 7"), 1u) << other;
	EXPECT_EQ(count(other, "\"t2\" AS (SELECT 8"), 1u) << other;
	auto changed = sql_of("[9,,,[10,,,[1,v,t1]][11,,,[2,%3D,,[1,v,t1][9,,,[10,,,[1,v,t1]][11,,,][12,,,][13,,,][15,,,[5,"
	                      "t1,SELECT 9 AS \"v\"]]]]][12,,,][13,,,]" +
	                      with("") + "]");
	EXPECT_EQ(count(changed, "\"t1\" AS (SELECT"), 2u) << changed;
}

// An aggregate-only select list whose aggregates alone read a table named by its columns (an
// embedded query's CTE) reads that table in its own FROM, as it reads variables only its aggregates
// read: one aggregate over the rows, not a subquery per aggregate under a select list of no rows.
TEST(AggregateForms, ATableOnlyTheAggregatesReadIsReadInline) {
	const std::string ctes = "[12,,,][13,,,][15,,,[5,t1,SELECT 7 AS \"v\"]]]";
	auto one = sql_of("[9,,,[10,,,[7,m,,[6,max,,[1,v,t1]]]][11,,,]" + ctes);
	EXPECT_TRUE(has(one, "SELECT max(\"t1\".\"v\") AS \"m\" FROM \"t1\" AS \"t1\"")) << one;
	EXPECT_FALSE(has(one, "(SELECT max(")) << one;
	// With a condition of its own beside another aggregate, each reads its own rows.
	auto two =
	    sql_of("[9,,,[10,,,[7,m,,[6,max,,[1,v,t1]]][7,n,,[6,count,,[1,w,t2][11,,,[2,%3E,,[1,w,t2][5,,1]]]]]][11,,,]" +
		       std::string("[12,,,][13,,,][15,,,[5,t1,SELECT 7 AS \"v\"][5,t2,SELECT 8 AS \"w\"]]]"));
	EXPECT_TRUE(has(two, "(SELECT max(\"t1\".\"v\") FROM \"t1\" AS \"t1\")")) << two;
	// A table the select list reads outside them keeps the aggregate on its own rows, left joined: an
	// empty t2 leaves t1's row with a count of nothing.
	auto beside = sql_of("[9,,,[10,,,[1,v,t1][7,n,,[6,count,,[1,w,t2]]]][11,,,][12,,,][13,,,][15,,,[5,t1,SELECT 7 AS "
	                     "\"v\"][5,t2,SELECT 8 AS \"w\"]]]");
	EXPECT_TRUE(has(beside, "FROM \"t1\" AS \"t1\" LEFT JOIN (SELECT")) << beside;
}
