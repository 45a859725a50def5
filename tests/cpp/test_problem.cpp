// The problem text's reader and grounding on the example catalog: what it reads, and that a damaged
// text is refused with the engine's error, never a crash or partial SQL.
#include "example_catalog.hpp"
#include "vesk/common/error.hpp"
#include "vesk/problem/ground.hpp"
#include "vesk/problem/problem_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using vesk::problem::compile_problem;
using vesk::problem::read_problem_text;

const std::string kProblem =
    "[18,,,[19,,,[6,Hire,bin,[5,,NULL][5,,NULL][0,Person,Concept][1,active,Person]"
    "[11,,,[2,%3E,,[1,age,p][5,,17]]]]]"
    "[20,,,[6,budget,,[2,%3C%3D,,[6,sum,,[2,%2A,,[1,age,p][1,active,p]]][5,,100]][12,,,]]"
    "[6,per_company,,[2,%3E%3D,,[6,sum,,[1,active,p][11,,,[2,%3D,,[1,employer,p][0,c,Company]]]][5,,1]]"
    "[12,,,[5,,c]]]]"
    "[21,,,[6,maximize,,[6,sum,,[1,active,p]]]][12,,,[0,p,Person][0,c,Company]]]";

TEST(Problem, ReadsFamiliesConstraintsObjectiveAndReferences) {
	auto p = read_problem_text(kProblem);
	ASSERT_EQ(p.families.size(), 1u);
	EXPECT_EQ(p.families[0].name, "Hire");
	EXPECT_EQ(p.families[0].type, vesk::problem::VarType::Binary);
	EXPECT_FALSE(p.families[0].lower);
	EXPECT_EQ(p.families[0].concept_name, "Person");
	EXPECT_EQ(p.families[0].property, "active");
	EXPECT_EQ(p.families[0].filters.size(), 1u);
	ASSERT_EQ(p.constraints.size(), 2u);
	EXPECT_EQ(p.constraints[1].keys, std::vector<std::string>{"c"});
	ASSERT_TRUE(p.objective);
	EXPECT_TRUE(p.objective->maximize);
	ASSERT_EQ(p.references.size(), 2u);
	EXPECT_EQ(p.references[1].concept_name, "Company");
}

TEST(Problem, TheWriterGivesTheTextBack) {
	EXPECT_EQ(vesk::problem::write_problem_text(read_problem_text(kProblem)), kProblem);
	const std::string empty = "[18,,,[19,,,][20,,,][21,,,][12,,,]]";
	EXPECT_EQ(vesk::problem::write_problem_text(read_problem_text(empty)), empty);
	// Names holding the node text's own characters are escaped, and read back as they were.
	auto p = read_problem_text(kProblem);
	p.families[0].name = "Hire, [all]";
	p.constraints[0].keys = {"a,b"};
	auto again = read_problem_text(vesk::problem::write_problem_text(p));
	EXPECT_EQ(again.families[0].name, "Hire, [all]");
	EXPECT_EQ(again.constraints[0].keys, std::vector<std::string>{"a,b"});
}

TEST(Problem, TheWriterTakesTheAuthorsSpellings) {
	using vesk::nodetext::Kind;
	using vesk::nodetext::Node;
	vesk::problem::ProblemDraft d;
	Node one(Kind::CONSTANT, "", "1"), age(Kind::COLUMN, "age", "p");
	d.families.push_back({"V,[1]", "continuous", one, std::nullopt, "Person", "age", {}});
	d.constraints.push_back({"c", std::nullopt, {age}, {"a", "b%"}});
	d.objectives.push_back({"max,imize", age});
	d.objectives.push_back({"minimize", std::nullopt});
	d.references.push_back(Node(Kind::CONCEPT_SOURCE, "p", vesk::nodetext::token("Person")));
	EXPECT_EQ(vesk::problem::write_problem_text(d),
	          "[18,,,[19,,,[6,V%2C%5B1%5D,continuous,[5,,1][5,,NULL][0,Person,Concept][1,age,Person]]]"
	          "[20,,,[6,c,,[11,,,[1,age,p]][12,,,[5,,a][5,,b%25]]]]"
	          "[21,,,[6,max%2Cimize,,[1,age,p]][6,minimize,,]][12,,,[0,p,Person]]]");
}

TEST(Problem, GroundsToOneStatementOverTheCatalogTables) {
	auto sql = compile_problem(kProblem, vesk::cases::example_catalog());
	EXPECT_EQ(sql.rfind("WITH ", 0), 0u);
	EXPECT_NE(sql.find("FROM \"company\""), std::string::npos);
	EXPECT_EQ(sql.find(';'), std::string::npos);
	EXPECT_EQ(compile_problem(kProblem, vesk::cases::example_catalog()), sql); // deterministic
}

// Every prefix of the text, and the text with any one byte removed, either grounds or is refused as
// the statement's one refusal row, never a crash, a throw or partial SQL.
TEST(Problem, DamagedTextsAreRefusedNotCrashed) {
	auto catalog = vesk::cases::example_catalog();
	size_t refused = 0;
	auto attempt = [&](const std::string &text) {
		auto g = vesk::problem::ground_problem(text, catalog);
		if (g.refusal) {
			EXPECT_NE(g.refusal->find("vesk"), std::string::npos) << *g.refusal;
			EXPECT_EQ(g.sql.rfind("SELECT CAST(5 AS TINYINT)", 0), 0u) << g.sql;
			++refused;
		} else {
			EXPECT_EQ(g.sql.rfind("WITH ", 0), 0u) << text;
		}
	};
	for (size_t n = 0; n < kProblem.size(); ++n) {
		attempt(kProblem.substr(0, n));
		attempt(kProblem.substr(0, n) + kProblem.substr(n + 1));
	}
	EXPECT_GT(refused, kProblem.size());
}

// A refusal's message is a literal of its statement: quotes in a name cannot end it.
TEST(Problem, ARefusalQuotesItsMessage) {
	std::string text = kProblem;
	text.replace(text.find("budget"), 6, "it%27s");
	text.replace(text.find("[2,%2A,,[1,age,p]"), 17, "[2,%2A,,[1,active,p]");
	auto g = vesk::problem::ground_problem(text, vesk::cases::example_catalog());
	ASSERT_TRUE(g.refusal);
	EXPECT_NE(g.refusal->find("constraint 'it's'"), std::string::npos) << *g.refusal;
	EXPECT_NE(g.sql.find("'it''s'"), std::string::npos) << g.sql;
}

} // namespace
