// Incremental views without a database: the rule reader's shapes and refusals, and each semiring's
// upkeep against a recomputation from scratch after every change of a random stream.
#include "vesk/common/error.hpp"
#include "vesk/fivm/rule_sql.hpp"
#include "vesk/fivm/views.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace vesk;
using namespace vesk::fivm;

// Gives the message with which the rule text is refused, or an empty string when it is read.
std::string refusal(const std::string &sql) {
	try {
		read_rule_sql("v", sql);
	} catch (const EngineError &e) {
		return e.what();
	}
	return {};
}

TEST(FivmRuleSql, ReadsJoinsFiltersUnionsAndDerivedTables) {
	auto qs = read_rule_sql("v", R"(SELECT "p"."src" AS a, e.dst FROM "V" AS p INNER JOIN edges e ON e.src = p.dst
	                               AND e.w > 2 WHERE e.dst IS NOT NULL AND 'x' <> e.tag)");
	ASSERT_EQ(qs.size(), 1u);
	const auto &q = qs.front();
	ASSERT_EQ(q.atoms.size(), 2u);
	EXPECT_EQ(q.atoms[0].relation, "v");
	EXPECT_EQ(q.atoms[1].relation, "edges");
	// The variable bound to a column of one atom, or -1 when the atom doesn't list that column.
	// Columns that a join equates share one variable.
	auto var = [&](size_t atom, const std::string &column) {
		for (const auto &c : q.atoms[atom].columns) {
			if (c.column == column) {
				return c.var;
			}
		}
		return -1;
	};
	// p.dst and e.src are one variable; p.src another.
	EXPECT_EQ(var(0, "dst"), var(1, "src"));
	EXPECT_NE(var(0, "src"), var(0, "dst"));
	EXPECT_EQ(q.head[0].var, var(0, "src"));
	// Four conditions are written but three filters remain: e.src = p.dst became a shared
	// variable. The condition on e.w comes from the ON clause and is kept with those of WHERE.
	ASSERT_EQ(q.filters.size(), 3u);
	EXPECT_EQ(q.filters[0].op, Filter::gt);
	// The constant 2 is a number, so the comparison goes by value and not by text.
	EXPECT_TRUE(q.filters[0].numeric);
	EXPECT_EQ(q.filters[1].op, Filter::not_null);
	// Here the constant stands on the left of the comparison, which is accepted too.
	EXPECT_EQ(q.filters[2].op, Filter::ne);

	auto unions = read_rule_sql("v", "SELECT t.id, concat('n', u.id) FROM (SELECT id FROM a UNION SELECT id FROM b) "
	                                 "AS t CROSS JOIN c AS u WHERE t.id = u.ref UNION ALL SELECT x, y FROM d");
	// The union inside the derived table is spread over the outer query, giving one query for a
	// and one for b; the UNION ALL branch adds the third. The order of the text is kept.
	ASSERT_EQ(unions.size(), 3u);
	EXPECT_EQ(unions[0].atoms[0].relation, "a");
	EXPECT_EQ(unions[1].atoms[0].relation, "b");
	// concat of a constant and a column becomes a single term that holds the prefix as its text.
	EXPECT_EQ(unions[0].head[1].kind, Term::prefixed);
	EXPECT_EQ(unions[0].head[1].text, "n");
	EXPECT_EQ(unions[2].atoms[0].relation, "d");
}

TEST(FivmRuleSql, RefusesWhatIsNoSelectProjectJoin) {
	struct Case {
		std::string sql, construct;
		size_t offset;
	};
	// Offsets count from 0 to where the refused construct begins. In the first text, "SELECT a
	// FROM t " takes 16 characters, so GROUP stands at 16; in a + 1 it is the plus sign at 9, not
	// the expression's start.
	std::vector<Case> cases = {
	    {"SELECT a FROM t GROUP BY a", "GROUP BY", 16},
	    {"SELECT a FROM t WHERE a = 1 OR a = 2", "OR", 28},
	    {"SELECT a FROM t LEFT JOIN u ON t.a = u.a", "LEFT", 16},
	    {"SELECT lower(a) FROM t", "the function lower", 7},
	    {"SELECT a FROM t WHERE t.a < u.b", "the column u.b of no relation in FROM", 28},
	    {"SELECT a + 1 FROM t", "arithmetic", 9},
	    {"SELECT * FROM t", "SELECT *", 7},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(refusal(c.sql), "vesk: F-IVM view 'v': rule SQL is not a select-project-join: " + c.construct +
		                              " at offset " + std::to_string(c.offset))
		    << c.sql;
	}
}

TEST(FivmRuleSql, ConditionsStandInAnyParentheses) {
	for (const char *sql : {"SELECT a FROM e WHERE ((a = 1))", "SELECT a FROM e WHERE (((a = 1)) AND (b > 2))",
	                        "SELECT e.a FROM e JOIN f ON ((e.a = f.a)) WHERE (f.b IS NOT NULL)"}) {
		const auto qs = read_rule_sql("v", sql);
		ASSERT_EQ(qs.size(), 1u) << sql;
		// Guards against parentheses being skipped together with the condition inside them.
		EXPECT_FALSE(qs.front().filters.empty()) << sql;
	}
	EXPECT_EQ(read_rule_sql("v", "SELECT a FROM e WHERE (((a = 1)) AND (b > 2))").front().filters.size(), 2u);
	// A parenthesis opens conditions, never an expression.
	EXPECT_EQ(
	    refusal("SELECT a FROM e WHERE (a) = 1"),
	    "vesk: F-IVM view 'v': rule SQL is not a select-project-join: ')' where a comparison belongs at offset 24");
	// When the text ends too early the offset is its length: 22 characters up to the first
	// parenthesis and 8 from there on.
	EXPECT_EQ(refusal("SELECT a FROM e WHERE ((a = 1)"),
	          "vesk: F-IVM view 'v': rule SQL is not a select-project-join: the end of the text where ')' belongs at "
	          "offset 30");
}

// Every shape that nests reads by recursion: past the bound it is refused, never a stack overflow.
TEST(FivmRuleSql, NestingIsBounded) {
	// nested(1) gives SELECT a FROM (SELECT a FROM e) AS t; each further level wraps one more
	// derived table around e.
	auto nested = [](size_t depth) {
		std::string sql = "SELECT a FROM ";
		for (size_t i = 0; i < depth; ++i) {
			sql += "(SELECT a FROM ";
		}
		sql += "e";
		for (size_t i = 0; i < depth; ++i) {
			sql += ") AS t";
		}
		return sql;
	};
	// 98 levels are read and 100 are refused. The depth of 30000 shows that reading stops at the
	// bound instead of recursing through the whole text.
	const auto deep = read_rule_sql("v", nested(98));
	ASSERT_EQ(deep.size(), 1u);
	EXPECT_EQ(deep.front().atoms.front().relation, "e");
	for (size_t depth : {size_t(100), size_t(30000)}) {
		const std::string why = refusal(nested(depth));
		EXPECT_NE(why.find("nesting deeper than 100 at offset"), std::string::npos) << why;
	}
	// The same bound for parentheses around a condition.
	auto parens = [](const char *open, size_t depth, const char *close) {
		std::string sql = "SELECT a FROM e WHERE ";
		for (size_t i = 0; i < depth; ++i) {
			sql += open;
		}
		sql += "a = 1";
		for (size_t i = 0; i < depth; ++i) {
			sql += close;
		}
		return sql;
	};
	EXPECT_EQ(read_rule_sql("v", parens("(", 98, ")")).front().filters.size(), 1u);
	EXPECT_NE(refusal(parens("(", 30000, ")")).find("nesting deeper than 100 "), std::string::npos);
	// The third way to nest: whole SELECT blocks in parentheses, without a derived table.
	std::string blocks = "SELECT a FROM e";
	for (int i = 0; i < 30000; ++i) {
		blocks = "(" + blocks + ")";
	}
	EXPECT_NE(refusal(blocks).find("nesting deeper than 100 "), std::string::npos);
}

// A union inside a derived table multiplies the queries of its block: 2^20 of them are refused, not
// enumerated.
TEST(FivmRuleSql, QueriesMadeByUnionsAreBounded) {
	// Twenty derived tables of two branches each would make 2^20 = 1048576 queries. The refusal
	// points at offset 17, the first derived table.
	std::string sql = "SELECT t0.a FROM ";
	for (int i = 0; i < 20; ++i) {
		sql += std::string(i ? ", " : "") + "(SELECT a FROM e UNION SELECT a FROM f) AS t" + std::to_string(i);
	}
	EXPECT_NE(refusal(sql).find("unions in derived tables that make more than 10000 queries at offset 17"),
	          std::string::npos);
	// One SELECT and 10000 more branches make 10001 queries, one past the bound, this time without
	// any multiplication.
	std::string wide = "SELECT a FROM e";
	for (int i = 0; i < 10000; ++i) {
		wide += " UNION SELECT a FROM e";
	}
	EXPECT_NE(refusal(wide).find("a union of more than 10000 queries"), std::string::npos);
	// Cutting the text in front of t13 leaves t0 to t12, so 2^13 = 8192 queries, which fit; a
	// fourteenth table would make 16384.
	EXPECT_EQ(read_rule_sql("v", sql.substr(0, sql.find(", (SELECT a FROM e UNION SELECT a FROM f) AS t13"))).size(),
	          size_t(1) << 13);
}

TEST(FivmColumns, SplitsAtTopLevelCommasAndUndoesDoubledQuotes) {
	// Neither the comma inside the quoted name nor the one inside DECIMAL(10, 2) separates
	// columns, so three remain.
	auto cols = read_columns("t", R"("a ""x"", y" DECIMAL(10, 2), b BIGINT, "c" boolean)");
	ASSERT_EQ(cols.size(), 3u);
	EXPECT_EQ(cols[0].name, "a \"x\", y");
	EXPECT_EQ(cols[0].type, "DECIMAL(10, 2)");
	EXPECT_EQ(cols[1].kind, ValueKind::integer);
	EXPECT_EQ(cols[2].kind, ValueKind::boolean);
	// A column without a type is refused.
	EXPECT_THROW(read_columns("t", "a BIGINT, b"), EngineError);
}

// -- Boolean reachability -----------------------------------------------------------------------------

using Pairs = std::set<std::pair<std::string, std::string>>;

// The expected reachability, computed from scratch by a search from each node that has an outgoing
// edge. A node reaches itself only through a cycle: 1-2 and 2-3 give (1,2), (1,3) and (2,3), and
// adding 3-1 brings in (1,1), (2,2) and (3,3) too. Duplicate edges collapse in the inner sets.
Pairs closure(const std::multiset<std::pair<int, int>> &edges) {
	std::map<int, std::set<int>> out;
	for (auto [a, b] : edges) {
		out[a].insert(b);
	}
	Pairs result;
	for (const auto &[start, _] : out) {
		std::vector<int> stack{start};
		std::set<int> seen;
		while (!stack.empty()) {
			int x = stack.back();
			stack.pop_back();
			// out[x] may add an empty entry for a node without outgoing edges while the outer loop
			// walks the map. Inserting into a std::map keeps its iterators valid, and an empty
			// entry yields no pairs.
			for (int y : out[x]) {
				if (seen.insert(y).second) {
					stack.push_back(y);
					result.insert({std::to_string(start), std::to_string(y)});
				}
			}
		}
	}
	return result;
}

// Puts the view's rows into a set, so comparisons don't depend on the order in which contents()
// lists them.
Pairs rows_of(const Views &views, const std::string &view) {
	Pairs out;
	for (const auto &r : views.contents(view).rows) {
		out.insert({*r[0], *r[1]});
	}
	return out;
}

// Sets up the view with two rules: the recursive step comes from the caller, and the added rule
// starts it from the edges themselves. The names are spelled in mixed case on purpose of the
// tests' later calls, which use other spellings.
void reachability(Views &views, const std::string &rule) {
	views.register_table("Edge", "src BIGINT, dst BIGINT, note VARCHAR");
	views.create("Reach", "\"src\" BIGINT, \"dst\" BIGINT", rule, "boolean");
	views.add_rule("reach", "SELECT e.src, e.dst FROM edge AS e");
}

TEST(FivmBoolean, LinearAndNonLinearClosuresFollowRandomInsertsAndDeletes) {
	const std::vector<std::string> rules = {
	    "SELECT r.src, e.dst FROM reach AS r JOIN edge AS e ON r.dst = e.src",
	    "SELECT a.src, b.dst FROM reach AS a, reach AS b WHERE a.dst = b.src",
	};
	for (const auto &rule : rules) {
		Views views;
		reachability(views, rule);
		// A fixed seed, and std::mt19937 gives the same numbers on each platform, so a failing
		// step can be repeated.
		std::mt19937 rng(7);
		std::multiset<std::pair<int, int>> edges;
		for (int step = 0; step < 400; ++step) {
			int a = static_cast<int>(rng() % 12), b = static_cast<int>(rng() % 12);
			bool remove = !edges.empty() && rng() % 3 == 0;
			if (remove) {
				auto it = std::next(edges.begin(), static_cast<long>(rng() % edges.size()));
				a = it->first;
				b = it->second;
				// Erasing by iterator takes one copy; erasing by value would take all copies of
				// the edge and part from what the view is told.
				edges.erase(it);
			} else {
				edges.insert({a, b});
			}
			// A bag: a row held twice stays until both copies go.
			views.propagate("Reach", "EDGE", remove ? -1 : 1, {std::to_string(a), std::to_string(b) + ".0", "n"},
			                "True", false, -1);
			// The target was passed as, say, 3.0 and the closure writes 3, so this equality also
			// shows that a BIGINT value is brought to one spelling. It is checked at each step,
			// because a later change could hide an earlier mistake.
			ASSERT_EQ(rows_of(views, "reach"), closure(edges)) << rule << " step " << step;
		}
	}
}

TEST(FivmBoolean, RefusalsNameTheProblemAndLeaveTheViewAsItWas) {
	Views views;
	reachability(views, "SELECT r.src, e.dst FROM reach AS r JOIN edge AS e ON r.dst = e.src");
	// The chain from 0 to 5 gives 5 + 4 + 3 + 2 + 1 = 15 pairs to compare with after the refusal.
	for (int i = 0; i < 5; ++i) {
		views.propagate("reach", "edge", 1, {std::to_string(i), std::to_string(i + 1), "n"}, "true", false, -1);
	}
	Pairs before = rows_of(views, "reach");
	// Closing the chain into a cycle adds far more tuples than the limit allows.
	try {
		views.propagate("reach", "edge", 1, {"5", "0", "n"}, "true", false, 40);
		FAIL() << "expected the limit";
	} catch (const EngineError &e) {
		EXPECT_NE(std::string(e.what()).find("vesk_fivm_max_rows (40)"), std::string::npos) << e.what();
	}
	EXPECT_EQ(rows_of(views, "reach"), before);
	// Three refusals: x is no BIGINT, 2 is no Boolean payload, and the view doesn't read the table
	// `other`.
	EXPECT_THROW(views.propagate("reach", "edge", 1, {"x", "1", "n"}, "true", false, -1), EngineError);
	EXPECT_THROW(views.propagate("reach", "edge", 1, {"1", "2", "n"}, "2", false, -1), EngineError);
	EXPECT_THROW(views.propagate("reach", "other", 1, {"1"}, "true", false, -1), EngineError);
	// With the flag set, a table the view doesn't read, or a view that doesn't exist, gives false
	// instead of an exception.
	EXPECT_FALSE(views.propagate("reach", "other", 1, {"1"}, "true", true, -1));
	EXPECT_FALSE(views.propagate("nope", "edge", 1, {"1"}, "true", true, -1));
	// A view is reported as its creator spelled it, a table in lower case. The recursive view's
	// own name isn't among its tables.
	EXPECT_EQ(views.views_for_table("EDGE", true), std::vector<std::string>{"Reach"});
	EXPECT_EQ(views.tables_of("reach"), std::vector<std::string>{"edge"});
	EXPECT_THROW(views.create("w", "k VARCHAR", "SELECT 1 FROM t", "counting"), EngineError);
}

// The tables every view reads, together: each once whichever views share it, never a view's own
// name (a recursive view reads itself), and none left of a view that was replaced.
TEST(FivmBoolean, ReadTablesListEveryViewsBaseTablesOnce) {
	Views views;
	EXPECT_TRUE(views.read_tables().empty());
	reachability(views, "SELECT r.src, e.dst FROM reach AS r JOIN edge AS e ON r.dst = e.src");
	views.create("pairs", "a BIGINT, b BIGINT", "SELECT o.a, e.dst FROM Other AS o JOIN edge AS e ON o.a = e.src",
	             "boolean");
	EXPECT_EQ(views.read_tables(), (std::vector<std::string>{"edge", "other"}));
	// PAIRS replaces pairs, since the case of a name doesn't count. `other` goes with the old
	// rule, while `edge` stays because Reach still reads it.
	views.create("PAIRS", "a BIGINT", "SELECT a FROM third", "boolean");
	EXPECT_EQ(views.read_tables(), (std::vector<std::string>{"edge", "third"}));
}

// What the record of changes gives, applied to the view's rows as last seen, is the view now: a row
// that went and came back in between is no change, and a refused change leaves the record as it was.
TEST(FivmBoolean, TheRecordOfChangesCarriesTheViewFromOneTakingToTheNext) {
	Views views;
	reachability(views, "SELECT r.src, e.dst FROM reach AS r JOIN edge AS e ON r.dst = e.src");
	// The taking before the stream gives the record a known start: the view is empty here, and so
	// is `seen`.
	EXPECT_TRUE(views.take_changes("reach").rows.empty());
	std::mt19937 rng(7);
	std::multiset<std::pair<int, int>> edges;
	Pairs seen;
	for (int step = 0; step < 300; ++step) {
		int a = static_cast<int>(rng() % 8), b = static_cast<int>(rng() % 8);
		bool remove = !edges.empty() && rng() % 3 == 0;
		if (remove) {
			auto it = std::next(edges.begin(), static_cast<long>(rng() % edges.size()));
			a = it->first;
			b = it->second;
			edges.erase(it);
		} else {
			edges.insert({a, b});
		}
		views.propagate("reach", "edge", remove ? -1 : 1, {std::to_string(a), std::to_string(b), "n"}, "true", false,
		                -1);
		// Taking on about three steps in twelve lets a record span several changes, so that rows
		// can go and come back between two takings.
		if (rng() % 4 != 0) {
			continue;
		}
		auto changes = views.take_changes("reach");
		for (size_t i = 0; i < changes.rows.size(); ++i) {
			std::pair<std::string, std::string> row{*changes.rows[i][0], *changes.rows[i][1]};
			// The sign at position i belongs to row i: positive for a row that came, otherwise for
			// one that went. `seen` is carried forward by these alone and never reloaded from the
			// view.
			if (changes.changes[i] > 0) {
				EXPECT_TRUE(seen.insert(row).second) << "came twice at step " << step;
			} else {
				EXPECT_EQ(seen.erase(row), 1u) << "went without being there at step " << step;
			}
		}
		ASSERT_EQ(seen, rows_of(views, "reach")) << "step " << step;
	}
	// Empties the record first, so anything found after the refusal could only stem from the
	// refused change.
	views.take_changes("reach");
	EXPECT_THROW(views.propagate("reach", "edge", 1, {"0", "9", "n"}, "true", false, 1), EngineError);
	EXPECT_TRUE(views.take_changes("reach").rows.empty());
}

// Cross joins multiply derivations past anything the view holds: fifteen places of one table over
// three rows are 3^14 derivations of three tuples. The search is bounded like the tuples are.
TEST(FivmBoolean, JoinStepsAreBoundedLikeTuples) {
	// Joins fifteen uses of the same table, t0 to t14, without a condition, so each combination of
	// rows is a derivation.
	std::string sql = "SELECT t0.a FROM e AS t0";
	for (int i = 1; i < 15; ++i) {
		sql += " CROSS JOIN e AS t" + std::to_string(i);
	}
	Views views;
	views.register_table("e", "a BIGINT");
	views.create("v", "a BIGINT", sql, "boolean");
	// Two rows make 2^15 = 32768 combinations, and both inserts pass under the bound of 100000. A
	// third row would raise that to 3^15 = 14348907 for a single new tuple.
	views.propagate("v", "e", 1, {"1"}, "true", false, 100000);
	views.propagate("v", "e", 1, {"2"}, "true", false, 100000);
	const auto before = views.contents("v").rows;
	ASSERT_EQ(before.size(), 2u);
	try {
		views.propagate("v", "e", 1, {"3"}, "true", false, 100000);
		FAIL() << "expected the join steps' bound";
	} catch (const EngineError &e) {
		EXPECT_EQ(std::string(e.what()),
		          "vesk: F-IVM view 'v': the change would take more than vesk_fivm_max_rows (100000) join steps");
	}
	EXPECT_EQ(views.contents("v").rows, before);
}

// -- weighted views -------------------------------------------------------------------------------------

using Weights = std::map<std::pair<int, int>, double>;

// Written so, not as "n" + text: GCC 12 sees a false overlap in that concatenation (its bug 105651).
std::string node(int n) {
	std::string name = std::to_string(n);
	name.insert(name.begin(), 'n');
	return name;
}
using Values = std::map<std::string, double>;

// The rule never mentions w: an edge's weight reaches the view as the payload of its change. Seeds
// are given as changes to `dist` itself, so the view's name also serves as a table in propagate().
void weighted(Views &views, const std::string &semiring) {
	views.register_table("E", "s VARCHAR, d VARCHAR, w DOUBLE");
	views.create("dist", "\"node\" VARCHAR", "SELECT e.d FROM dist AS p1 JOIN e AS e ON e.s = p1.node", semiring);
}

// Maps each node to its payload; payloads[i] belongs to rows[i].
Values payloads(const Views &views) {
	Values out;
	auto c = views.contents("dist");
	for (size_t i = 0; i < c.rows.size(); ++i) {
		out[*c.rows[i][0]] = c.payloads[i];
	}
	return out;
}

// What the rule derives: min over in-edges of (seed or derived) + weight, by Bellman-Ford.
Values shortest(const Weights &edges, const std::map<int, double> &seeds, int nodes) {
	const double inf = std::numeric_limits<double>::infinity();
	std::vector<double> derived(static_cast<size_t>(nodes), inf);
	// A node's value is the smaller of its seed and what the edges derived for it. The two stay
	// apart because the view lists derived values only, so a seeded node without an incoming edge
	// is missing from the result.
	auto value = [&](int n) {
		auto it = seeds.find(n);
		return std::min(it == seeds.end() ? inf : it->second, derived[static_cast<size_t>(n)]);
	};
	// With positive weights a best path has at most `nodes` edges, the longest being a cycle back
	// to its seed, so these rounds are enough.
	for (int round = 0; round < nodes + 1; ++round) {
		for (auto [e, w] : edges) {
			derived[static_cast<size_t>(e.second)] =
			    std::min(derived[static_cast<size_t>(e.second)], value(e.first) + w);
		}
	}
	Values out;
	for (int n = 0; n < nodes; ++n) {
		if (derived[static_cast<size_t>(n)] < inf) {
			out[node(n)] = derived[static_cast<size_t>(n)];
		}
	}
	return out;
}

TEST(FivmTropical, DistancesFollowInsertsWeightChangesDeletesAndSeeds) {
	Views views;
	weighted(views, "tropical");
	std::mt19937 rng(11);
	Weights edges;
	// The model and the view must start from the same seed, node 0 at distance 0.
	std::map<int, double> seeds{{0, 0.0}};
	views.propagate("dist", "dist", 1, {"n0"}, "0", false, -1);
	const int nodes = 14;
	for (int step = 0; step < 500; ++step) {
		int kind = static_cast<int>(rng() % 10);
		if (kind == 0) {
			int n = static_cast<int>(rng() % 3);
			if (seeds.count(n) && rng() % 2) {
				seeds.erase(n);
				// Retracting a seed needs no payload; giving one again for the same node, as
				// below, replaces its value.
				views.propagate("dist", "dist", -1, {node(n)}, std::nullopt, false, -1);
			} else {
				double s = static_cast<double>(rng() % 5);
				seeds[n] = s;
				views.propagate("dist", "dist", 1, {node(n)}, std::to_string(s), false, -1);
			}
		} else if (kind < 3 && !edges.empty()) {
			// The view is told before the erase because the call still reads the edge through
			// `it`. The row carries 0 in place of the real weight, and the edge has to go all the
			// same.
			auto it = std::next(edges.begin(), static_cast<long>(rng() % edges.size()));
			views.propagate("dist", "e", -1, {node(it->first.first), node(it->first.second), "0"}, std::nullopt, false,
			                -1);
			edges.erase(it);
		} else {
			int a = static_cast<int>(rng() % nodes), b = static_cast<int>(rng() % nodes);
			// Weights from 1 to 9 rule out negative cycles, and since seeds and weights are whole
			// numbers the sums are exact, which allows comparing doubles with ASSERT_EQ below.
			double w = 1.0 + static_cast<double>(rng() % 9);
			edges[{a, b}] = w; // a repeated key replaces its weight
			views.propagate("dist", "e", 1, {node(a), node(b), std::to_string(w)}, std::to_string(w), false, -1);
		}
		ASSERT_EQ(payloads(views), shortest(edges, seeds, nodes)) << "step " << step;
	}
}

// A NaN never compares and an infinity never relaxes: a weighted view refuses both, as seed and as
// weight, and stays as it was.
TEST(FivmWeighted, ValuesThatAreNotFiniteAreRefused) {
	for (const char *semiring : {"tropical", "real"}) {
		Views views;
		weighted(views, semiring);
		views.propagate("dist", "dist", 1, {"a"}, "1", false, -1);
		views.propagate("dist", "e", 1, {"a", "b", "0.5"}, "0.5", false, -1);
		// Holds b alone: 1 + 0.5 = 1.5 for tropical and 1 * 0.5 = 0.5 for real. The seed a isn't
		// listed.
		const Values before = payloads(views);
		// 1e400 is written as a plain number but exceeds the range of a double, so it is refused
		// with the others.
		for (const char *value : {"nan", "NaN", "inf", "-Infinity", "1e400"}) {
			for (bool seed : {true, false}) {
				try {
					if (seed) {
						views.propagate("dist", "dist", 1, {"c"}, std::string(value), false, -1);
					} else {
						views.propagate("dist", "e", 1, {"b", "c", value}, std::string(value), false, -1);
					}
					ADD_FAILURE() << semiring << " took " << value;
				} catch (const EngineError &e) {
					EXPECT_EQ(std::string(e.what()), "vesk: F-IVM view 'dist': a " + std::string(semiring) +
					                                     " view takes a finite number as the payload, not '" + value +
					                                     "'");
				}
				EXPECT_EQ(payloads(views), before);
			}
		}
		// A retraction carries no payload to check.
		views.propagate("dist", "e", -1, {"a", "b", "0"}, std::nullopt, false, -1);
		// Without the edge nothing derives b any more, and the remaining seed doesn't show in the
		// contents.
		EXPECT_TRUE(payloads(views).empty());
	}
}

TEST(FivmTropical, NegativeCycleIsRefusedAndTheViewKept) {
	Views views;
	weighted(views, "tropical");
	views.propagate("dist", "dist", 1, {"a"}, "0", false, -1);
	views.propagate("dist", "e", 1, {"a", "b", "1"}, "1", false, -1);
	views.propagate("dist", "e", 1, {"b", "c", "1"}, "1", false, -1);
	Values before = payloads(views);
	try {
		// Closes b-c-b with 1 - 3 = -2, so each turn would lower both distances and no least value
		// exists.
		views.propagate("dist", "e", 1, {"c", "b", "-3"}, "-3", false, -1);
		FAIL() << "expected a refusal";
	} catch (const EngineError &e) {
		EXPECT_EQ(std::string(e.what()), "vesk: F-IVM view 'dist': the change meets a negative cycle");
	}
	EXPECT_EQ(payloads(views), before);
	// The view goes on working after the refusal: d becomes 2 + 2 = 4 and b keeps 1, so nothing of
	// the refused edge stayed behind.
	views.propagate("dist", "e", 1, {"c", "d", "2"}, "2", false, -1);
	EXPECT_EQ(payloads(views), (Values{{"b", 1.0}, {"c", 2.0}, {"d", 4.0}}));
}

// The path sums: value = seed + sum over in-edges of value(from) * weight, iterated to a fixpoint.
Values path_sums(const Weights &edges, const std::map<int, double> &seeds, int nodes) {
	std::vector<double> derived(static_cast<size_t>(nodes), 0.0);
	std::set<int> reached;
	// After k rounds `derived` covers the paths of up to k edges.
	for (int round = 0; round < 2000; ++round) {
		// Each round sums into a fresh vector. Adding onto the previous one would count the
		// shorter paths again.
		std::vector<double> next(static_cast<size_t>(nodes), 0.0);
		for (auto [e, w] : edges) {
			auto it = seeds.find(e.first);
			double from = (it == seeds.end() ? 0.0 : it->second) + derived[static_cast<size_t>(e.first)];
			next[static_cast<size_t>(e.second)] += from * w;
		}
		derived = next;
	}
	// Which nodes are listed is decided by reachability and not by a sum other than zero. Seeds go
	// on the stack without being marked, so a seed is listed only if some edge leads to it.
	std::vector<int> stack;
	for (auto [n, _] : seeds) {
		stack.push_back(n);
	}
	while (!stack.empty()) {
		int x = stack.back();
		stack.pop_back();
		for (auto [e, w] : edges) {
			if (e.first == x && reached.insert(e.second).second) {
				stack.push_back(e.second);
			}
		}
	}
	Values out;
	for (int n : reached) {
		out[node(n)] = derived[static_cast<size_t>(n)];
	}
	return out;
}

TEST(FivmReal, PathSumsFollowEveryChangeAndDivergenceIsRefused) {
	Views views;
	weighted(views, "real");
	std::mt19937 rng(5);
	Weights edges;
	std::map<int, double> seeds{{0, 1.0}};
	views.propagate("dist", "dist", 1, {"n0"}, "1", false, -1);
	const int nodes = 8;
	for (int step = 0; step < 200; ++step) {
		if (!edges.empty() && rng() % 4 == 0) {
			auto it = std::next(edges.begin(), static_cast<long>(rng() % edges.size()));
			views.propagate("dist", "e", -1, {node(it->first.first), node(it->first.second), "0"}, std::nullopt, false,
			                -1);
			edges.erase(it);
		} else {
			int a = static_cast<int>(rng() % nodes), b = static_cast<int>(rng() % nodes);
			// Small weights keep every cycle contracting, so the series converges.
			double w = 0.05 * static_cast<double>(1 + rng() % 3);
			edges[{a, b}] = w;
			views.propagate("dist", "e", 1, {node(a), node(b), std::to_string(w)}, std::to_string(w), false, -1);
		}
		// The sizes are compared first because got[n] would quietly add a zero for a node the view
		// lacks.
		Values got = payloads(views), want = path_sums(edges, seeds, nodes);
		ASSERT_EQ(got.size(), want.size()) << "step " << step;
		for (const auto &[n, v] : want) {
			// The tolerance is relative for sums above 1 and absolute below; both sides approach
			// the limit by iteration, so exact equality can't be asked for.
			ASSERT_NEAR(got[n], v, 1e-5 * std::max(1.0, std::fabs(v))) << n << " step " << step;
		}
	}
	Values before = payloads(views);
	// Sets up half of a cycle, which is still accepted. The next edge closes it with a factor of 1
	// * 1.5 = 1.5 per turn, so the sum would grow without end.
	views.propagate("dist", "e", 1, {"n0", "n1", "1"}, "1", false, -1);
	Values kept = payloads(views);
	try {
		views.propagate("dist", "e", 1, {"n1", "n0", "1.5"}, "1.5", false, -1);
		FAIL() << "expected a refusal";
	} catch (const EngineError &e) {
		EXPECT_EQ(std::string(e.what()), "vesk: F-IVM view 'dist': the change does not converge");
	}
	EXPECT_EQ(payloads(views), kept);
	// Shows that the edge from n0 to n1 did change the view, so `kept` is a state of its own to
	// fall back to.
	EXPECT_NE(before, kept);
}

} // namespace

namespace {

// A random stream of one relation's changes, cut into runs of one sign: each run goes to one view
// as a batch and to the other row by row, and both views must end alike after every run.
struct ChangeRun {
	// 1 inserts and -1 retracts, for the whole run; payloads[i] goes with rows[i].
	int64_t change;
	std::vector<Row> rows;
	std::vector<Value> payloads;
};

std::vector<ChangeRun> runs_of_edges(unsigned seed, int nodes, bool weights) {
	std::mt19937 rng(seed);
	// The rows inserted and not yet retracted, each with its weight text; retractions draw from
	// here.
	std::vector<std::pair<std::vector<std::string>, std::string>> held;
	std::vector<ChangeRun> runs;
	auto name = [&](int n) { return weights ? node(n) : std::to_string(n); };
	for (int r = 0; r < 40; ++r) {
		ChangeRun run;
		// The first run inserts because nothing is held. A retracting run starts only when
		// something is held, so it has at least one row, though it may end up shorter than n.
		run.change = held.empty() || rng() % 2 ? 1 : -1;
		size_t n = 1 + rng() % 12;
		for (size_t i = 0; i < n; ++i) {
			if (run.change > 0) {
				std::string w = std::to_string(1 + rng() % 9);
				std::vector<std::string> row{name(static_cast<int>(rng() % nodes)),
				                             name(static_cast<int>(rng() % nodes)), weights ? w : "n"};
				held.push_back({row, w});
				run.rows.push_back(Row(row.begin(), row.end()));
				run.payloads.push_back(weights ? Value(w) : Value("true"));
			} else if (!held.empty()) {
				// Sometimes a row the relation does not hold: retracting it does nothing.
				size_t at = rng() % held.size();
				auto row = held[at].first;
				if (rng() % 5 != 0) {
					held.erase(held.begin() + static_cast<long>(at));
				} else {
					// Names are drawn below `nodes`, so this source was never inserted. The held
					// row stays in the list for a later retraction.
					row[0] = name(nodes + 1);
				}
				run.rows.push_back(Row(row.begin(), row.end()));
				// A weighted view's retraction carries no payload, while a Boolean one is still
				// given true.
				run.payloads.push_back(weights ? std::nullopt : Value("true"));
			}
		}
		runs.push_back(std::move(run));
	}
	return runs;
}

} // namespace

TEST(FivmBatch, ABatchEndsWhereItsRowsOneByOneEnd) {
	for (const char *kind : {"linear", "non-linear", "tropical", "real"}) {
		std::string k = kind;
		bool weights = k == "tropical" || k == "real";
		Views batched, single;
		// Both views get the same rules and the same seed, so any later difference comes from how
		// the rows were handed over.
		for (Views *v : {&batched, &single}) {
			if (weights) {
				weighted(*v, kind);
				v->propagate("dist", "dist", 1, {node(0)}, "0", false, -1);
			} else {
				reachability(*v, k == "linear" ? "SELECT r.src, e.dst FROM reach AS r JOIN edge AS e ON r.dst = e.src"
				                               : "SELECT a.src, b.dst FROM reach AS a, reach AS b WHERE a.dst = b.src");
			}
		}
		std::string view = weights ? "dist" : "reach";
		std::string table = weights ? "e" : "edge";
		for (const ChangeRun &run : runs_of_edges(5, 10, weights)) {
			// The batch takes all rows in one call; the loop below gives the other view the same
			// rows in the same order.
			batched.propagate_rows(view, table, run.change, run.rows, run.payloads, -1);
			for (size_t i = 0; i < run.rows.size(); ++i) {
				single.propagate(view, table, run.change, run.rows[i], run.payloads[i], false, -1);
			}
			if (weights) {
				ASSERT_EQ(payloads(batched), payloads(single)) << kind;
			} else {
				ASSERT_EQ(rows_of(batched, view), rows_of(single, view)) << kind;
			}
		}
	}
}

// A refused row undoes the rows of its batch before it: the caller can replay them one by one.
TEST(FivmBatch, ARefusedRowLeavesTheViewAsBeforeTheBatch) {
	Views views;
	reachability(views, "SELECT r.src, e.dst FROM reach AS r JOIN edge AS e ON r.dst = e.src");
	views.propagate("reach", "edge", 1, {"1", "2", "n"}, "true", false, -1);
	// The first taking is empty although (1,2) is already in the view. The record starts from
	// here, so the later check sees only what the batch left.
	EXPECT_TRUE(views.take_changes("reach").rows.empty());
	Pairs before = rows_of(views, "reach");
	// The bad row stands last, so two good rows have to be undone when it is refused.
	std::vector<Row> rows{{"2", "3", "n"}, {"3", "4", "n"}, {"x", "5", "n"}};
	try {
		views.propagate_rows("reach", "edge", 1, rows, {"true", "true", "true"}, -1);
		FAIL() << "expected the refusal of x";
	} catch (const EngineError &e) {
		EXPECT_NE(std::string(e.what()).find("'x' is not a value of column"), std::string::npos) << e.what();
	}
	EXPECT_EQ(rows_of(views, "reach"), before);
	EXPECT_TRUE(views.take_changes("reach").rows.empty());
	// The same rows without the refused one, again as a batch, are taken.
	rows.pop_back();
	views.propagate_rows("reach", "edge", 1, rows, {"true", "true"}, -1);
	// The edges 1-2, 2-3 and 3-4 form a chain with 3 + 2 + 1 = 6 pairs.
	EXPECT_EQ(rows_of(views, "reach").size(), 6u);
	// Two rows with one payload are refused, and so is a table the view doesn't read; unlike
	// propagate(), this call has no flag to let the latter pass.
	EXPECT_THROW(views.propagate_rows("reach", "edge", 1, rows, {"true"}, -1), EngineError);
	EXPECT_THROW(views.propagate_rows("reach", "other", 1, rows, {"true", "true"}, -1), EngineError);

	Views dist;
	weighted(dist, "tropical");
	dist.propagate("dist", "dist", 1, {"a"}, "0", false, -1);
	dist.propagate("dist", "e", 1, {"a", "b", "1"}, "1", false, -1);
	Values kept = payloads(dist);
	// The first edge would be accepted alone; the second closes the cycle of 1 - 3 = -2, and both
	// must be gone afterwards.
	EXPECT_THROW(dist.propagate_rows("dist", "e", 1, {{"b", "c", "1"}, {"c", "b", "-3"}}, {"1", "-3"}, -1),
	             EngineError);
	EXPECT_EQ(payloads(dist), kept);
}
