// The rule reader, where heads write, the order of evaluation and the determinism of a run's
// statements, without a database.
#include "example_catalog.hpp"
#include "vesk/common/error.hpp"
#include "vesk/datalog/registry.hpp"
#include "vesk/datalog/rule.hpp"
#include "vesk/datalog/rule_text.hpp"
#include "vesk/datalog/script.hpp"
#include "vesk/datalog/strata.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace vesk;
using namespace vesk::datalog;

// A QUERY node (kind 9) with its five children in fixed order; the filters go into the second and
// the sources into the fourth, which is why tests find the sources at children[3].
std::string body(const std::string &filters, const std::string &sources) {
	return "[9,,,[10,,,][11,,," + filters + "][12,,,][13,,," + sources + "][15,,,]]";
}

// Fields are percent-encoded: %2B is the plus sign and %27 a quote, so the zero literal reads back
// as 'Infinity'::DOUBLE.
const std::string kTropical = "[24,Tropical,MIN,[6,%2B,weight][5,zero_literal,%27Infinity%27::DOUBLE]"
                              "[5,p_stable,1][5,absorptive,0]]";
const std::string kPeople = "[0,p,Person][0,q,Person]";

// An empty result means the text was accepted. Exceptions other than EngineError pass through and
// fail the test.
std::string error_of(const std::string &name, const std::string &text) {
	try {
		read_rule_text(name, text);
	} catch (const EngineError &e) {
		return e.what();
	}
	return {};
}

TEST(DatalogRuleText, ReadsHeadsBodyAndAnnotation) {
	auto r = read_rule_text("r", "[22,r,,[14,likes,p,[5,,q]]" + body("", kPeople) + kTropical + "]");
	ASSERT_EQ(r.heads.size(), 1u);
	EXPECT_EQ(r.heads[0].name.text, "likes");
	EXPECT_EQ(r.body.kind, 9);
	ASSERT_TRUE(r.semiring);
	// The annotation wrote Tropical; the name is kept in lower case.
	EXPECT_EQ(r.semiring->name, "tropical");
	EXPECT_EQ(r.semiring->add, Semiring::Add::Min);
	EXPECT_EQ(r.semiring->mult, "+");
	EXPECT_EQ(r.semiring->zero, "'Infinity'::DOUBLE");
	EXPECT_EQ(r.semiring->p_stable, 1);
	EXPECT_FALSE(r.semiring->absorptive);

	// The body is the child before the annotation, whatever the heads are; zero heads are a rule.
	auto two = read_rule_text("r", "[22,r,," + body("", "") + body("", kPeople) + "]");
	// Of two queries in a row the first counts as a head. The two sources found at children[3]
	// show that the second was taken as the body.
	ASSERT_EQ(two.heads.size(), 1u);
	EXPECT_EQ(two.body.children[3].children.size(), 2u);
	EXPECT_TRUE(read_rule_text("r", "[22,r,," + body("", "") + "]").heads.empty());
	auto blank = read_rule_text("r", "[22,r,," + body("", "") +
	                                     "[24,s,SUM,[6,*,weight][5,zero_literal,][5,p_stable,][5,absorptive,1]]]");
	// An empty field stays unset, which differs from a given 0: neither optional holds a value
	// here.
	EXPECT_FALSE(blank.semiring->zero);
	EXPECT_FALSE(blank.semiring->p_stable);
	EXPECT_TRUE(blank.semiring->absorptive);
	EXPECT_EQ(blank.semiring->add, Semiring::Add::Sum);
}

TEST(DatalogRuleText, RefusesWhatIsNoRuleText) {
	struct Case {
		std::string text, message;
	};
	// A body that is valid by itself, so where it stands inside a rule the refusal has to come
	// from the parts around it.
	const std::string ok = body("", "");
	for (const auto &c :
	     std::vector<Case>{{ok, "a rule text is a RULE node (kind 22), not kind 9"},
	                       {"[22,other,," + ok + "]", "the rule text names the rule 'other'"},
	                       {"[22,r,x," + ok + "]", "the second field of a rule text is empty"},
	                       {"[22,r,,]", "the last child must be the body QUERY"},
	                       {"[22,r,,[14,likes,p,[5,,q]]]", "the last child must be the body QUERY"},
	                       {"[22,r,,[24,s,MIN,[6,%2B,w][5,zero_literal,0][5,p_stable,1][5,absorptive,0]]]",
	                        "the child before the semiring annotation must be the body QUERY"},
	                       {"[22,r,," + ok + "[24,s,MIN,[6,%2B,w][5,zero_literal,0][5,p_stable,1]]]",
	                        "must hold the multiplication, zero_literal, p_stable and absorptive"},
	                       {"[22,r,," + ok + "[24,s,MIN,[6,%2B,w][5,zero_literal,0][5,p_stable,-1][5,absorptive,0]]]",
	                        "p_stable '-1' is not a non-negative integer"},
	                       {"[22,r,," + ok + "[24,s,MIN,[6,%2B,w][5,zero_literal,0][5,p_stable,1][5,absorptive,yes]]]",
	                        "absorptive is 'yes', not 0 or 1"},
	                       {"[22,r,," + ok + "[24,s,MIN,[6,%2B,w][5,zero_literal,1%3B][5,p_stable,1][5,absorptive,0]]]",
	                        "zero literal '1;' is not a number"},
	                       {"[22,r,,[9,", "vesk compile error: unexpected end"}}) {
		auto got = error_of("r", c.text);
		// The prefix with the rule's name is expected in each case, also for the last one, where
		// the text ends too early to be parsed at all.
		EXPECT_NE(got.find("vesk: datalog rule 'r': "), std::string::npos) << c.text;
		EXPECT_NE(got.find(c.message), std::string::npos) << c.text << " gave " << got;
	}
}

TEST(DatalogRuleText, ZeroLiteralsAreNeutralElementsOnly) {
	for (const char *yes : {"0", "-1.5", "2e-3", "TRUE", "false", "'Infinity'::DOUBLE", "'-Infinity'::DOUBLE"}) {
		EXPECT_TRUE(is_zero_literal(yes)) << yes;
	}
	// Some of these begin with a valid number, such as 1; and 0 OR 1, so the whole string has to
	// match. An infinity counts only when quoted and cast to DOUBLE.
	for (const char *no : {"", "inf", "Infinity", "'x'", "1;", "0 OR 1", "1e", "'Infinity'::VARCHAR", "--1"}) {
		EXPECT_FALSE(is_zero_literal(no)) << no;
	}
}

// Reads and resolves one rule. `relations` is shared between calls and a target refers to its
// relation by subscript into it, so rules that are compared or stratified together must be
// resolved against the same object. The name goes into the text as well, because a text naming
// another rule is refused.
Rule resolved(const catalog::Catalog &c, const std::string &name, const std::string &heads, const std::string &b,
              Relations &relations) {
	return resolve_rule(c, read_rule_text(name, "[22," + name + ",," + heads + b + "]"), relations);
}

TEST(DatalogRule, HeadsWriteWhereTheCatalogStoresThem) {
	auto c = cases::example_catalog();
	Relations relations;
	auto link = resolved(c, "l", "[14,likes,p,[5,,q]]", body("", kPeople), relations);
	auto fk = resolved(c, "f", "[14,employer,e,[5,,c]]", body("", "[0,e,Employee][0,c,Company]"), relations);
	auto staff = resolved(c, "s", "[14,staff,c,[5,,e]]", body("", "[0,e,Employee][0,c,Company]"), relations);
	auto tags = resolved(c, "t", "[2,%3D,,[1,tags,p][5,,%27x%27]]", body("", "[0,p,Person]"), relations);
	// A key starting with T: names a bridge table, one starting with C: a table and the column
	// written in it.
	EXPECT_EQ(relations[link.targets[0].relation].key, "T:rel_person_likes_company");
	EXPECT_EQ(relations[fk.targets[0].relation].key, "C:employee.employer_id");
	// A key column on the target's table holds the source: its rows are the target's.
	const auto &held = relations[staff.targets[0].relation];
	EXPECT_EQ(held.key, "C:person.employer_id");
	// The row is found by h4, a column of the head's target side. In the mentors check below, h1
	// and h2 are the concept and key of the source side.
	EXPECT_EQ(staff.targets[0].values.at("k"), "\"__vesk_b\".\"h4\"");
	// A variable over a hierarchy writes each branch's own bridge, its rows picked by concept.
	ASSERT_EQ(tags.targets.size(), 2u);
	EXPECT_EQ(relations[tags.targets[0].relation].key, "T:rel_person_tags");
	EXPECT_EQ(relations[tags.targets[1].relation].key, "T:rel_employee_tags");
	EXPECT_EQ(*tags.targets[1].route, "\"__vesk_b\".\"h1\" IN ('Employee')");
	// What a rule writes is listed by concept and member, once, although two tables receive the
	// rows.
	EXPECT_EQ(tags.writes, std::vector<std::string>{"Person.tags"});
	// A qualified end is written as the stored text, "<Concept>:<key>".
	auto mentors = resolved(c, "m", "[14,mentors,e,[5,,p]]", body("", "[0,e,Employee][0,p,Person]"), relations);
	// For an employee with key 7 the stored text would be Employee:7, built from the concept in h1
	// and the key in h2.
	EXPECT_EQ(mentors.targets[0].values.at("source_id"), "concat(\"__vesk_b\".\"h1\", ':', \"__vesk_b\".\"h2\")");
}

TEST(DatalogStrata, ComponentsComeAfterWhatTheyRead) {
	auto c = cases::example_catalog();
	Relations relations;
	std::vector<Rule> rules;
	// likes <- works_at; mentors <- mentors (a loop); tags <- likes, mentors.
	rules.push_back(resolved(c, "tag", "[2,%3D,,[1,tags,p][5,,%27x%27]]",
	                         body("[14,likes,p,[5,,c]][14,mentors,p,[5,,r]]", "[0,p,Person][0,r,Person][0,c,Company]"),
	                         relations));
	rules.push_back(resolved(c, "loop", "[14,mentors,p,[5,,r]]",
	                         body("[14,mentors,p,[5,,q]][14,mentors,q,[5,,r]]", kPeople + "[0,r,Person]"), relations));
	rules.push_back(resolved(c, "like", "[14,likes,p,[5,,q]]",
	                         body("[14,works_at,p,[5,,q]]", "[0,p,Person][0,q,Company]"), relations));
	auto strata = stratify(relations, rules);
	std::vector<std::vector<size_t>> order;
	for (const auto &s : strata) {
		order.push_back(s.rules);
	}
	// Gives the position of the stratum that holds a rule, or order.size() when none does.
	auto at = [&](size_t rule) {
		for (size_t i = 0; i < order.size(); ++i) {
			if (std::find(order[i].begin(), order[i].end(), rule) != order[i].end()) {
				return i;
			}
		}
		return order.size();
	};
	// Only real dependencies are checked. `like` and `loop` don't read each other, so their order
	// is left open.
	EXPECT_LT(at(2), at(0));
	EXPECT_LT(at(1), at(0));
	// Recursive means that the group reads what it writes: `loop` reads mentors and writes
	// mentors, while the other two rules write relations they don't read.
	EXPECT_TRUE(strata[at(1)].recursive);
	EXPECT_FALSE(strata[at(2)].recursive);
	EXPECT_FALSE(strata[at(0)].recursive);
}

TEST(DatalogStrata, NegationInsideItsOwnGroupIsRefused) {
	auto c = cases::example_catalog();
	Relations relations;
	// The rule writes mentors and reads it under NOT, so the negated relation would have to be
	// finished before the very group that fills it. The positive read of likes is harmless to the
	// order.
	std::vector<Rule> rules{
	    resolved(c, "a", "[14,mentors,p,[5,,q]]",
		         body("[14,likes,p,[5,,x]][6,NOT,,[14,mentors,q,[5,,p]]]", kPeople + "[0,x,Company]"), relations)};
	try {
		stratify(relations, rules);
		FAIL() << "not refused";
	} catch (const EngineError &e) {
		EXPECT_STREQ(e.what(), "vesk: datalog rules are not stratifiable: rule 'a' reads Person.mentors negated inside "
		                       "its own recursive group");
	}
}

TEST(DatalogScript, TheSameRulesAndCatalogGiveTheSameStatements) {
	auto c = cases::example_catalog();
	RuleRegistry registry;
	registry.add(
	    "like", "[22,like,,[14,likes,p,[5,,q]]" + body("[14,works_at,p,[5,,q]]", "[0,p,Person][0,q,Company]") + "]", c);
	registry.add("loop",
	             "[22,loop,,[14,mentors,p,[5,,r]]" +
	                 body("[14,mentors,p,[5,,q]][14,mentors,q,[5,,r]]", kPeople + "[0,r,Person]") + "]",
	             c);
	auto first = evaluation_script(c, registry.rules());
	// Compares whole statements in order, so even a different order of the same statements fails.
	EXPECT_EQ(first, evaluation_script(c, registry.rules()));
	ASSERT_FALSE(first.empty());
	// rfind with position 0 finds a match only at the start, which makes it a prefix test; the
	// loop below uses it the same way.
	EXPECT_EQ(first[0].sql.rfind("CREATE TABLE IF NOT EXISTS \"__vesk_derived__T:rel_person_likes_company\"", 0), 0u);
	// No statement raises: each component's check reads its refusals before anything is written.
	bool checked = false;
	// `checked` says whether a write is allowed at this point of the script. A Check statement
	// sets it and a new temporary table clears it, so the rows collected by that table need a
	// Check of their own before any INSERT, UPDATE or DELETE.
	size_t checks = 0;
	for (const auto &s : first) {
		EXPECT_EQ(s.sql.find("error("), std::string::npos) << s.sql;
		if (s.kind == Statement::Kind::Check) {
			checked = true;
			++checks;
		} else if (s.sql.rfind("CREATE OR REPLACE TEMP TABLE", 0) == 0) {
			checked = false;
		} else if (s.sql.rfind("INSERT", 0) == 0 || s.sql.rfind("UPDATE", 0) == 0 || s.sql.rfind("DELETE", 0) == 0) {
			EXPECT_TRUE(checked) << s.sql;
		}
		// An equivalence: each cleanup statement is a DROP, and no DROP is filed under another
		// kind.
		EXPECT_EQ(s.kind == Statement::Kind::Cleanup, s.sql.rfind("DROP TABLE IF EXISTS", 0) == 0) << s.sql;
	}
	// The two rules share no relation, so they form two components with one check each.
	EXPECT_EQ(checks, 2u);
	// A name registered again replaces its rule where it stood.
	registry.add("like", "[22,like,,[14,likes,p,[5,,q]]" + body("", "[0,p,Person][0,q,Company]") + "]", c);
	// Still two rules, with `like` in front: it was replaced and not appended. Its new body has no
	// works_at, so only the two ids are left among its reads.
	ASSERT_EQ(registry.rules().size(), 2u);
	EXPECT_EQ(registry.rules()[0].name, "like");
	// The list follows the new body's sources, Person before Company.
	EXPECT_EQ(registry.rules()[0].reads, (std::vector<std::string>{"Person.id", "Company.id"}));
}

} // namespace

// Every cut and many one-byte changes of real rule texts either register or are refused with the
// engine's error, and whatever registers gives statements or a refusal: never a crash.
TEST(DatalogRuleText, MangledTextsAreRefusedNotCrashed) {
	auto c = cases::example_catalog();
	// Each text is a whole rule before it is mangled, so most changes get past the first
	// characters and reach the later stages of reading and resolving.
	const std::vector<std::string> texts{
	    "[22,r,,[14,mentors,p,[5,,r]]" + body("[14,mentors,p,[5,,q]][14,mentors,q,[5,,r]]", kPeople + "[0,r,Person]") +
	        "]",
	    "[22,r,,[2,%3D,,[1,age,p][6,min,,[2,%2B,,[1,age,q][5,,1]]]]" + body("[14,mentors,q,[5,,p]]", kPeople) +
	        kTropical + "]",
	    "[22,r,,[25,Company,,[7,id,,[1,id,p]][7,name,,[1,name,p]]]" + body("", "[0,p,Person]") + "]",
	    // Shapes that registered once and then failed every evaluation: nested aggregates, a value
	    // of no source, a link with two targets, Boolean plus number, abs of text, text against a
	    // number.
	    "[22,r,,[2,%3D,,[1,age,p][6,sum,,[6,sum,,[1,age,q]]]]" + body("[14,likes,p,[5,,q]]", kPeople) + "]",
	    "[22,r,,[2,%3D,,[1,age,p][1,age,z]]]" + body("[2,%3E,,[1,age,z][5,,1]]", "[0,p,Person]") + "]",
	    "[22,r,,[14,likes,p,[5,,q][5,,q]]]" + body("[14,likes,q,[5,,p]]", kPeople) + "]",
	    "[22,r,,[2,%3D,,[1,age,p][2,%2B,,[5,,True][6,abs,,[1,name,p]]]]]" +
	        body("[2,%3E,,[1,name,p][5,,3]]", "[0,p,Person]") + "]"};
	// Brackets, the comma and the percent sign upset the structure and the escapes; the digits and
	// letters change kinds, numbers and names while the structure stays whole.
	const std::string swaps = "[],%0x19Z";
	size_t registered = 0;
	for (const auto &text : texts) {
		std::vector<std::string> mangled;
		// Each position gives one cut and nine replacements, so a text of 100 bytes gives 1000
		// variants. Where the new byte equals the old one the text is unchanged, so the intact
		// rule is tried as well.
		for (size_t cut = 0; cut < text.size(); ++cut) {
			mangled.push_back(text.substr(0, cut));
			for (char s : swaps) {
				mangled.push_back(text.substr(0, cut) + s + text.substr(cut + 1));
			}
		}
		for (const auto &m : mangled) {
			// A fresh registry for each variant, so that a rule accepted earlier can't affect the
			// evaluation.
			RuleRegistry registry;
			try {
				// Only EngineError counts as a refusal; any other exception leaves the loop and
				// fails the test.
				registry.add("r", m, c);
			} catch (const EngineError &) {
				continue;
			}
			++registered;
			try {
				// A rule may register and still be refused here. Reaching the next variant is the
				// whole check, so the statements are dropped.
				evaluation_script(c, registry.rules());
			} catch (const EngineError &) {
			}
		}
	}
	EXPECT_GT(registered, texts.size()); // some changes (a digit, a name) still make a rule
}
