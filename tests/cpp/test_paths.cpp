// Path patterns and the path search, against std::regex and a brute-force enumeration of the
// paths of small graphs with cycles.
#include <gtest/gtest.h>

// GCC 12 reports false uninitialized reads inside std::regex under the sanitizer build.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <algorithm>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <tuple>

#include "thread_limit.hpp"
#include "vesk/common/deep_stack.hpp"
#include "vesk/paths/pattern.hpp"
#include "vesk/paths/search.hpp"

using namespace vesk::paths;

namespace {

// Turns a word into the label indices that accepts takes, one per letter. The regex comparison
// below first checks that label_index is not negative for every letter, so an index for a letter
// the pattern lacks is never passed on.
std::vector<int> seq(const Automaton &a, const std::string &letters) {
	std::vector<int> out;
	for (char c : letters) {
		out.push_back(a.label_index(std::string(1, c)));
	}
	return out;
}

// The pattern as a std::regex over one letter per label.
std::regex as_regex(std::string p) {
	std::string out;
	for (size_t i = 0; i < p.size(); ++i) {
		// Labels must be one letter long here: the letter after the backtick is copied, then i +=
		// 2 and the loop's own ++i step over letter and closing backtick. "(`a`) . (`b`)" becomes
		// "(a)(b)".
		if (p[i] == '`') {
			out += p[i + 1];
			i += 2;
		} else if (p[i] != ' ' && p[i] != '.') {
			// Parentheses, bars and quantifiers mean the same in both notations and are copied as
			// they stand. The dot and the spaces go, because a regex joins by adjacency and would
			// read a dot as any character.
			out += p[i];
		}
	}
	return std::regex(out);
}

} // namespace

TEST(PathPattern, AcceptsWhatTheRegexAccepts) {
	const char *patterns[] = {"`a`",
	                          "(`a`)*",
	                          "(`a`) . (`b`)",
	                          "(`a`)|(`b`)|(`c`)",
	                          "((`a`) . (`b`)){2,3}",
	                          "((`a`)+)*",
	                          "(`a`) . ((`b`)|(`c`)) . ((`a`)*)",
	                          "(`a`)?",
	                          "(`b`){3,}",
	                          "((`a`)|(`b`)){0,0}",
	                          "((`a`) . (`a`))|((`a`) . (`b`))"};
	// Grows to every word over a, b and c of up to six letters, the empty one included: 1 + 3 + 9
	// + 27 + 81 + 243 + 729 = 1093 words.
	std::vector<std::string> words{""};
	for (int len = 1; len <= 6; ++len) {
		std::vector<std::string> more;
		for (const auto &w : words) {
			// The list holds the shorter words too, so extending just those of length len - 1
			// keeps each word from being made twice. The new ones gather in a separate vector
			// because inserting into words during this loop would invalidate its iterators.
			if (static_cast<int>(w.size()) == len - 1) {
				for (char c : {'a', 'b', 'c'}) {
					more.push_back(w + c);
				}
			}
		}
		words.insert(words.end(), more.begin(), more.end());
	}
	for (const char *p : patterns) {
		auto a = compile_pattern(p);
		auto re = as_regex(p);
		for (const auto &w : words) {
			bool known = std::all_of(w.begin(), w.end(), [&](char c) { return a.label_index(std::string(1, c)) >= 0; });
			// A word with a letter the pattern never names counts as rejected without asking the
			// automaton, which agrees with the regex, where such a letter cannot match either.
			EXPECT_EQ(known && a.accepts(seq(a, w)), std::regex_match(w, re)) << p << " on '" << w << "'";
		}
	}
}

TEST(PathPattern, LabelsHoldAnyCharacterButABacktick) {
	auto a = compile_pattern("(`knows (since).x|y`) . (`b`)");
	// Parentheses, dot, bar and space inside backticks are part of the label, not operators. The
	// expected order also fixes the indices used next: 0 for the first label written, 1 for the
	// second.
	ASSERT_EQ(a.labels, (std::vector<std::string>{"knows (since).x|y", "b"}));
	EXPECT_TRUE(a.accepts({0, 1}));
	EXPECT_FALSE(a.accepts({0}));
}

TEST(PathPattern, ErrorsNameTheProblemAndOffset) {
	struct Case {
		const char *text;
		const char *what;
		size_t offset;
	};
	// Offsets count from zero and point at the place named by the message. In "(`a`){3,1}" that is
	// the brace at 5, in "(`a`){-1,2}" the minus sign at 6, and for input that stops too early the
	// end of the text, 5 for "`a` |".
	const Case cases[] = {
	    {"", "empty pattern", 0},
	    {"   ", "empty pattern", 0},
	    {"`a", "unclosed label", 0},
	    {"(`a`){3,1}", "repetition maximum below its minimum", 5},
	    {"(`a`){-1,2}", "negative repetition bound", 6},
	    {"(`a`){1,-2}", "negative repetition bound", 8},
	    {"`a`)", "unexpected ')'", 3},
	    {"()", "empty group", 0},
	    {"`a` |", "expected a label or '(' but found end of pattern", 5},
	    {"(`a`", "expected ')' closing the group opened at offset 0", 4},
	    {"`a` # `b`", "unexpected character '#'", 4},
	    {"(`a`){2000}", "repetition bound above 1000", 6},
	    {"*", "expected a label or '(' but found quantifier", 0},
	};
	for (const auto &c : cases) {
		try {
			compile_pattern(c.text);
			ADD_FAILURE() << c.text << " compiled";
		} catch (const PatternError &e) {
			EXPECT_EQ(e.what_text(), c.what) << c.text;
			EXPECT_EQ(e.offset(), c.offset) << c.text;
		}
	}
}

namespace {

// Builds a pattern of n distinct labels joined by dots: n = 3 gives "`l0` . `l1` . `l2`".
std::string labels_in_sequence(int n) {
	std::string out;
	for (int i = 0; i < n; ++i) {
		out += (i ? " . `l" : "`l") + std::to_string(i) + "`";
	}
	return out;
}

std::string pattern_error(const std::string &text) {
	// Stays as it is when nothing is thrown, so "compiled" means success. The exception is caught
	// inside the callable, on the small stack itself, and only its text is carried out through the
	// reference.
	std::string out = "compiled";
	// On a small stack: what the pattern nests must not reach the call stack.
	vesk::run_on_deep_stack(
	    [&] {
		    try {
			    compile_pattern(text);
		    } catch (const PatternError &e) {
			    out = e.what();
		    }
	    },
	    512u << 10);
	return out;
}

} // namespace

// Nesting, the automaton's states, its states times its labels and the work of making it are
// bounded; each refusal names its bound, and the deepest text is refused on a small stack.
TEST(PathPattern, LimitsAreErrorsNamingTheirBound) {
	std::string parens, closes;
	for (int i = 0; i < kMaxNesting; ++i) {
		parens += "(";
		closes += ")*";
	}
	std::string stacked; // ten groups, each under twenty quantifiers
	for (int i = 0; i < 10; ++i) {
		// Each round adds one group and twenty stars around the last, so ten rounds nest 10 + 200
		// = 210 levels, past the 200 allowed although there are few parentheses.
		stacked = "(" + (stacked.empty() ? "`a`" : stacked) + ")" + std::string(20, '*');
	}
	// Nesting counts from the outside: the quantifier refused is the 201st from the right.
	const std::vector<std::pair<std::string, std::string>> cases = {
	    {"`a`" + std::string(400'000, '?'), "groups and quantifiers nested deeper than 200 at offset 399802"},
	    {"`a`" + std::string(201, '+'), "groups and quantifiers nested deeper than 200 at offset 3"},
	    {"(" + parens + "`a`" + closes + ")", "groups and quantifiers nested deeper than 200 at offset 200"},
	    {parens.substr(1) + "`a`" + closes.substr(2) + "?", "groups and quantifiers nested deeper than 200 at offset"},
	    {stacked + "?", "groups and quantifiers nested deeper than 200 at offset"},
	    {labels_in_sequence(5000), "pattern's automaton exceeds its bound of 10000000 states times labels (2001 "
		                           "states over 5000 labels)"},
	    {"((`a`)|(`b`))* . (`a`) . (((`a`)|(`b`)){17})", "pattern needs more than 100000 automaton states"},
	    {"(((`a`){1000}){1000}){1000}", "pattern needs more than 100000 automaton states"},
	};
	// Messages are matched as substrings, so a case may leave out the final offset. The first one
	// can be worked out: 400,000 quantifiers after three characters end at offset 400002, and the
	// 201st from the right is at 399802. For 5000 labels, 2000 states give exactly 10,000,000 and
	// state 2001 passes the bound.
	for (const auto &[text, message] : cases) {
		auto got = pattern_error(text);
		EXPECT_NE(got.find(message), std::string::npos) << text.substr(0, 60) << ": " << got;
	}
	// At the limit it compiles, on the small stack too.
	EXPECT_EQ(pattern_error(parens.substr(100) + "`a`" + closes.substr(200)), "compiled"); // 100 groups, 100 stars
	// One quantifier fewer than the 201 refused above, which pins the limit from both sides.
	EXPECT_EQ(pattern_error("`a`" + std::string(200, '?')), "compiled");
}

// Sparse moves: a long sequence takes one state a label, and accepts exactly its own labels.
TEST(PathPattern, ALongSequenceHasAStateALabel) {
	// 3001 states times 3000 labels is 9,003,000, just under the bound of 10,000,000 that the
	// 5000-label pattern exceeds, so this length cannot be raised much.
	auto a = compile_pattern(labels_in_sequence(3000));
	ASSERT_EQ(a.labels.size(), 3000u);
	EXPECT_EQ(a.states(), 3001u);
	std::vector<int> word;
	for (int i = 0; i < 3000; ++i) {
		word.push_back(a.label_index("l" + std::to_string(i)));
		ASSERT_EQ(word.back(), i);
	}
	EXPECT_TRUE(a.accepts(word));
	// Same labels and same length but two neighbours exchanged, so a refusal here can come only
	// from the order.
	std::swap(word[10], word[11]);
	EXPECT_FALSE(a.accepts(word));
	word.pop_back();
	EXPECT_FALSE(a.accepts(word));
}

namespace {

// A directed edge from a to b. The label stays a letter so that the brute force can build regex
// input from it; make translates it to the automaton's index.
struct RawEdge {
	int64_t a, b;
	char label;
};

// One enumerated path. nodes holds one entry more than labels, since the start is there before the
// first hop.
struct BrutePath {
	std::vector<int64_t> nodes;
	std::string labels;
	bool operator<(const BrutePath &o) const {
		// Length has to be compared first, because choose reads the shortest paths off the front.
		// Comparing nodes alone would put the two-hop path 1, 2, 3 ahead of the one-hop path 1, 5.
		if (labels.size() != o.labels.size()) {
			return labels.size() < o.labels.size();
		}
		return std::tie(nodes, labels) < std::tie(o.nodes, o.labels);
	}
};

// Walks around a cycle never end, so the enumeration needs a cut. What it can still prove beyond
// this length is worked out in choose.
constexpr size_t kBruteLength = 7;

// Every path of at most kBruteLength hops from src that the restrictor admits and the regex
// accepts, per end node, sorted by (length, nodes, labels).
std::map<int64_t, std::vector<BrutePath>> brute(const std::vector<RawEdge> &edges, int64_t src, const std::regex &re,
                                                Restrictor r) {
	std::map<int64_t, std::vector<BrutePath>> out;
	BrutePath p{{src}, ""};
	std::vector<size_t> used;
	auto admits = [&](size_t e) {
		const auto &edge = edges[e];
		// A trail may revisit nodes but not edges, so edges are compared by their position in the
		// list. Two edges between the same nodes with different labels remain distinct.
		if (r == Restrictor::Trail) {
			return std::find(used.begin(), used.end(), e) == used.end();
		}
		bool repeats = std::find(p.nodes.begin(), p.nodes.end(), edge.b) != p.nodes.end();
		if (r == Restrictor::Acyclic) {
			return !repeats;
		}
		if (r == Restrictor::Simple) {
			// A simple path may repeat one node, its start, and then it is finished. With src 10,
			// the path 10, 20, 10 is admitted and nothing may follow it, while 10, 20, 30, 20 is
			// refused. The size check keeps the bare start from counting as closed.
			bool closed = p.nodes.size() > 1 && p.nodes.back() == src;
			return !closed && (!repeats || edge.b == src);
		}
		return true;
	};
	auto dfs = [&](auto &self) -> void {
		// Recording comes before the length check so that paths of exactly kBruteLength hops are
		// kept. It also runs on the bare start, which gives a zero-length path from src to itself
		// when the regex accepts the empty word.
		if (std::regex_match(p.labels, re)) {
			out[p.nodes.back()].push_back(p);
		}
		if (p.labels.size() == kBruteLength) {
			return;
		}
		if (r == Restrictor::Simple && p.nodes.size() > 1 && p.nodes.back() == src) {
			return;
		}
		for (size_t e = 0; e < edges.size(); ++e) {
			if (edges[e].a != p.nodes.back() || !admits(e)) {
				continue;
			}
			// The three vectors grow together and are popped together after the call, so p and
			// used describe the current path again when the next edge is tried.
			p.nodes.push_back(edges[e].b);
			p.labels.push_back(edges[e].label);
			used.push_back(e);
			self(self);
			used.pop_back();
			p.nodes.pop_back();
			p.labels.pop_back();
		}
	};
	dfs(dfs);
	for (auto &[dst, v] : out) {
		std::sort(v.begin(), v.end());
	}
	return out;
}

// What the selector keeps of one pair's sorted paths, and whether the truncated enumeration
// decides it.
std::vector<BrutePath> choose(const std::vector<BrutePath> &v, Selector s, long k, bool complete, bool &decided) {
	// Expects v sorted as brute leaves it and not empty. That holds because brute creates an entry
	// for an end node only when it records a path there, so taking one path or reading v[0] is
	// valid.
	std::vector<BrutePath> out;
	size_t n = 0;
	switch (s) {
	case Selector::Any:
	case Selector::AnyShortest:
	case Selector::Reachable:
		n = 1;
		break;
	case Selector::AllShortest:
		while (n < v.size() && v[n].labels.size() == v[0].labels.size()) {
			++n;
		}
		break;
	case Selector::AnyK:
	case Selector::ShortestK:
		n = std::min(v.size(), static_cast<size_t>(k));
		break;
	case Selector::ShortestKGroups: {
		long groups = 0;
		size_t last = SIZE_MAX;
		while (n < v.size()) {
			// SIZE_MAX is no path's length, so the first path opens group 1. With lengths 1, 1, 2,
			// 4 and k = 2 the fourth path would open group 3, so the loop stops with n = 3.
			if (v[n].labels.size() != last && ++groups > k) {
				break;
			}
			last = v[n].labels.size();
			++n;
		}
		break;
	}
	}
	out.assign(v.begin(), v.begin() + static_cast<long>(n));
	// Every path the enumeration misses is longer than every one it found.
	std::set<size_t> lengths;
	for (const auto &p : out) {
		lengths.insert(p.labels.size());
	}
	// With k = 3 and two paths found, a third might exist beyond the cut, so the pair is undecided
	// unless the enumeration is complete. Once k paths, or k distinct lengths, are found, anything
	// missed is longer and cannot change the choice.
	if (s == Selector::AnyK || s == Selector::ShortestK) {
		decided = complete || n == static_cast<size_t>(k);
	} else if (s == Selector::ShortestKGroups) {
		decided = complete || lengths.size() == static_cast<size_t>(k);
	} else {
		decided = true;
	}
	return out;
}

std::vector<RawEdge> random_graph(unsigned seed, int nodes, int edges) {
	std::mt19937 rng(seed);
	std::vector<RawEdge> out;
	std::set<std::tuple<int64_t, int64_t, char>> seen;
	while (static_cast<int>(out.size()) < edges) {
		int64_t a = 10 * (static_cast<int64_t>(rng() % nodes) + 1), b = 10 * (static_cast<int64_t>(rng() % nodes) + 1);
		char l = "ab"[rng() % 2];
		// Drawing repeats until enough distinct triples are found, so edges must not exceed nodes
		// * nodes * 2, or the loop would not end. For five nodes that is 50, against the 11 asked
		// for. Self-loops can occur.
		if (seen.insert({a, b, l}).second) {
			out.push_back({a, b, l});
		}
	}
	return out;
}

struct Graphed {
	Automaton automaton;
	Graph graph;
};

// The starts go into the graph as well, so a start without any edge still becomes a node and can
// have a zero-length path. The label count is read before the automaton is moved into the result.
Graphed make(const std::vector<RawEdge> &raw, const std::string &pattern, const std::vector<int64_t> &starts) {
	auto a = compile_pattern(pattern);
	std::vector<Edge> edges;
	for (const auto &e : raw) {
		edges.push_back({e.a, e.b, a.label_index(std::string(1, e.label))});
	}
	Graph g(edges, a.labels.size(), starts);
	return {std::move(a), std::move(g)};
}

} // namespace

class PathSearch : public ::testing::TestWithParam<std::tuple<Restrictor, Selector>> {};

TEST_P(PathSearch, MatchesBruteForce) {
	auto [restrictor, selector] = GetParam();
	const char *patterns[] = {
	    "`a`",    "(`a`)*",           "((`a`) . (`b`))+", "((`a`)|(`b`)){2,3}", "(`a`) . ((`b`)*)",
	    "(`a`)?", "((`a`)+) . (`b`)", "((`a`)|(`b`))*"};
	size_t decided_pairs = 0;
	for (unsigned seed : {1u, 2u, 3u}) {
		auto raw = random_graph(seed, 5, 11);
		for (const char *pattern : patterns) {
			for (long k : {1L, 2L, 3L}) {
				// Selectors that ignore k would repeat the same search, so they run for k = 1
				// alone.
				if (!takes_k(selector) && k > 1) {
					continue;
				}
				// 99 touches no edge, as the random graph's keys run from 10 to 50. It can yield
				// nothing but the empty path, and that only for patterns accepting the empty word.
				std::vector<int64_t> starts{10, 20, 30, 40, 50, 99};
				auto [a, g] = make(raw, pattern, starts);
				SearchRequest req;
				req.selector = selector;
				req.restrictor = restrictor;
				req.k = k;
				req.threads = seed; // one, two and three threads give the same rows
				auto rows = search(g, a, starts, req).joined();
				auto re = as_regex(pattern);
				std::map<std::pair<int64_t, int64_t>, std::vector<PathRow>> ours;
				for (size_t i = 0; i < rows.size(); ++i) {
					if (i) {
						auto before = std::make_tuple(rows[i - 1].src, rows[i - 1].dst, rows[i - 1].rank);
						EXPECT_LE(before, std::make_tuple(rows[i].src, rows[i].dst, rows[i].rank));
					}
					ours[{rows[i].src, rows[i].dst}].push_back(rows[i]);
				}
				for (int64_t src : starts) {
					auto expected = brute(raw, src, re, restrictor);
					// On five nodes an acyclic path has at most four hops and a simple one at most
					// five, both within the cut of seven. A trail could use all eleven edges and a
					// walk has no limit, so those two may be truncated.
					bool complete = restrictor == Restrictor::Simple || restrictor == Restrictor::Acyclic;
					for (const auto &[dst, paths] : expected) {
						bool decided = false;
						auto chosen = choose(paths, selector, k, complete, decided);
						if (!decided) {
							continue;
						}
						++decided_pairs;
						// Indexing creates an empty entry for a pair the search did not return, so
						// a missing pair shows up as a size mismatch.
						const auto &got = ours[{src, dst}];
						ASSERT_EQ(got.size(), chosen.size()) << pattern << " " << src << "->" << dst << " k=" << k;
						std::set<std::pair<std::vector<int64_t>, std::string>> want_all, got_all;
						for (size_t i = 0; i < chosen.size(); ++i) {
							// This holds for ANY and REACHABLE too: their single row must have the
							// shortest length, even where the path itself is left open or not
							// returned.
							EXPECT_EQ(got[i].length, static_cast<int64_t>(chosen[i].labels.size()));
							if (selector == Selector::Reachable) {
								EXPECT_TRUE(got[i].nodes.empty());
								continue;
							}
							std::string labels;
							std::vector<int64_t> nodes(got[i].nodes.begin(), got[i].nodes.end());
							for (int l : got[i].labels) {
								labels += a.labels[l];
							}
							// Which path comes back is left open here, so it is checked by its
							// properties: its labels match the regex and it joins the two ends.
							if (selector == Selector::Any) {
								EXPECT_TRUE(std::regex_match(labels, re));
								EXPECT_EQ(nodes.front(), src);
								EXPECT_EQ(nodes.back(), dst);
								continue;
							}
							// Nodes alone cannot tell parallel edges apart, so the sets pair them
							// with labels. The expected paths are distinct, so a row returned
							// twice would leave got_all smaller than want_all.
							want_all.insert({chosen[i].nodes, chosen[i].labels});
							got_all.insert({nodes, labels});
							EXPECT_EQ(nodes, chosen[i].nodes) << pattern << " " << src << "->" << dst;
							if (selector == Selector::ShortestKGroups) {
								EXPECT_EQ(got[i].rank, static_cast<int64_t>(i) + 1);
								long group = 1;
								for (size_t j = 1; j <= i; ++j) {
									// The group number is one plus the number of length changes up
									// to row i: lengths 1, 1, 2 give groups 1, 1, 2.
									group += chosen[j].labels.size() != chosen[j - 1].labels.size();
								}
								EXPECT_EQ(got[i].group, group);
							} else {
								EXPECT_EQ(got[i].group, 0);
							}
						}
						EXPECT_EQ(got_all, want_all);
					}
					// No path the enumeration missed within its reach.
					for (const auto &[pair, got] : ours) {
						if (pair.first == src && !expected.count(pair.second)) {
							for (const PathRow &f : got) {
								EXPECT_GT(f.length, static_cast<int64_t>(kBruteLength)) << pattern;
							}
						}
					}
				}
			}
		}
	}
	// Undecided pairs are skipped above, so without this count the test could pass having compared
	// almost nothing.
	EXPECT_GT(decided_pairs, 50u);
}

INSTANTIATE_TEST_SUITE_P(
    EverySelectorAndRestrictor, PathSearch,
    ::testing::Combine(::testing::Values(Restrictor::Walk, Restrictor::Trail, Restrictor::Simple, Restrictor::Acyclic),
	                   ::testing::Values(Selector::Any, Selector::AnyShortest, Selector::AllShortest,
	                                     Selector::Reachable, Selector::AnyK, Selector::ShortestK,
	                                     Selector::ShortestKGroups)));

TEST(PathSearch, ZeroLengthPathsAndUnknownStarts) {
	std::vector<RawEdge> raw{{1, 2, 'a'}, {2, 1, 'a'}};
	auto [a, g] = make(raw, "((`a`)){0,0}", {1, 2});
	// The repeated start 1 gives one row, the keys 7 and 8 that the graph does not hold give none,
	// and the rows come back ordered by source rather than as asked.
	auto rows = search(g, a, {2, 1, 1, 7, 8}, SearchRequest{}).joined();
	ASSERT_EQ(rows.size(), 2u);
	EXPECT_EQ(std::make_tuple(rows[0].src, rows[0].dst, rows[0].length), std::make_tuple(1, 1, 0));
	EXPECT_EQ(std::vector<int64_t>(rows[0].nodes.begin(), rows[0].nodes.end()), (std::vector<int64_t>{1}));
	EXPECT_TRUE(rows[0].labels.empty());
	EXPECT_EQ(std::make_tuple(rows[1].src, rows[1].dst), std::make_tuple(2, 2));
}

TEST(PathSearch, BoundsFailNamingSelectorRestrictorAndBound) {
	// A complete graph: the trails explode.
	std::vector<RawEdge> raw;
	for (int i = 0; i < 9; ++i) {
		for (int j = 0; j < 9; ++j) {
			if (i != j) {
				raw.push_back({i, j, 'a'});
			}
		}
	}
	auto [a, g] = make(raw, "(`a`)*", {});
	SearchRequest req;
	req.selector = Selector::AllShortest;
	req.restrictor = Restrictor::Trail;
	req.limits.max_steps = 10000;
	try {
		search(g, a, {0}, req);
		FAIL() << "no bound";
	} catch (const vesk::EngineError &e) {
		EXPECT_STREQ(e.what(), "vesk_rpq_walk: selector ALL_SHORTEST with restrictor TRAIL exceeded its bound of 10000 "
		                       "backtracking steps");
	}
	// The request is reused, so the step bound of 10000 still applies, yet the path bound must be
	// the one reported. Walks of one, two and three hops between two different nodes number 1 + 7
	// + 57 = 65, so a single pair already passes 50.
	req.restrictor = Restrictor::Walk;
	req.selector = Selector::ShortestKGroups;
	req.k = 3;
	req.limits.max_paths = 50;
	try {
		search(g, a, {0, 1, 2}, req);
		FAIL() << "no bound";
	} catch (const vesk::EngineError &e) {
		EXPECT_NE(std::string(e.what()).find("SHORTEST_K_GROUPS with restrictor WALK exceeded its bound of 50 paths"),
		          std::string::npos)
		    << e.what();
	}
}

// What a call keeps and visits is bounded over all its starts, and so is what it marks; each
// refusal names selector, restrictor and bound, never runs out of memory first.
TEST(PathSearch, MemoryAndWorkBoundsNameTheirBound) {
	struct Case {
		const char *what;
		std::vector<RawEdge> edges;
		const char *pattern;
		Selector selector;
		long k;
		Restrictor restrictor;
		Limits limits;
		std::vector<int64_t> starts;
		std::string message;
	};
	std::vector<RawEdge> chain;
	for (int64_t i = 0; i < 300; ++i) {
		chain.push_back({i, i + 1, 'a'});
	}
	// Starts from the default limits and changes what the callable sets, so the other bounds keep
	// their usual values.
	auto limits = [](auto set) {
		Limits l;
		set(l);
		return l;
	};
	// Start 0 alone has 300 paths along the chain, with 90,600 nodes and labels together, which is
	// under the 100,000 set below. The bound is passed only if the count runs on across starts.
	std::vector<int64_t> every(301);
	for (int64_t i = 0; i <= 300; ++i) {
		every[i] = i;
	}
	const std::vector<Case> cases = {
	    // A self-loop: the k shortest paths to one node are k ever longer ones.
	    {"ANY_K over a self-loop",
		 {{1, 1, 'a'}},
		 "(`a`)*",
		 Selector::AnyK,
		 20000,
		 Restrictor::Walk,
		 limits([](Limits &l) { l.max_elements = 1'000'000; }),
		 {1},
		 "selector ANY_K with restrictor WALK exceeded its bound of 1000000 nodes and labels kept"},
	    // A chain from every start: few paths, each long.
	    {"a chain from every start", chain, "(`a`)+", Selector::AnyShortest, 0, Restrictor::Walk,
		 limits([](Limits &l) { l.max_elements = 100'000; }), every,
		 "selector ANY_SHORTEST with restrictor WALK exceeded its bound of 100000 nodes and labels kept"},
	    {"every shortest path along a chain", chain, "(`a`)+", Selector::AllShortest, 0, Restrictor::Walk,
		 limits([](Limits &l) { l.max_elements = 100'000; }), every,
		 "selector ALL_SHORTEST with restrictor WALK exceeded its bound of 100000 nodes and labels kept"},
	    {"trails along a chain", chain, "(`a`)+", Selector::AllShortest, 0, Restrictor::Trail,
		 limits([](Limits &l) { l.max_elements = 100'000; }), every,
		 "selector ALL_SHORTEST with restrictor TRAIL exceeded its bound of 100000 nodes and labels kept"},
	    {"reachability from every start", chain, "(`a`)*", Selector::Reachable, 0, Restrictor::Walk,
		 limits([](Limits &l) { l.max_visits = 10'000; }), every,
		 "selector REACHABLE with restrictor WALK exceeded its bound of 10000 product states visited"},
	    {"marks beyond the product bound",
		 chain,
		 "(`a`)*",
		 Selector::AnyShortest,
		 0,
		 Restrictor::Walk,
		 limits([](Limits &l) { l.max_product = 100; }),
		 {0},
		 "selector ANY_SHORTEST with restrictor WALK exceeded its bound of 100 graph nodes times automaton states "
		 "(301 nodes, 2 states)"},
	};
	// The self-loop asks for lengths 0 to 19,999 at 2L + 1 nodes and labels each, 400,000,000 in
	// total against a bound of 1,000,000.
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		auto [a, g] = make(c.edges, c.pattern, c.starts);
		SearchRequest req;
		req.selector = c.selector;
		req.k = c.k;
		req.restrictor = c.restrictor;
		req.limits = c.limits;
		for (unsigned threads : {1u, 3u}) {
			req.threads = threads;
			try {
				search(g, a, c.starts, req);
				ADD_FAILURE() << "no bound";
			} catch (const vesk::EngineError &e) {
				EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
			}
		}
	}
}

// A path as long as the graph is wide is found back and backtracked with stacks of the search's
// own: on a thread with 512 KiB of stack, one path of 100,001 hops.
TEST(PathSearch, ALongPathNeedsNoDeepCallStack) {
	constexpr int64_t kHops = 100'000;
	std::vector<RawEdge> raw;
	for (int64_t i = 0; i < kHops; ++i) {
		raw.push_back({i, i + 1, 'e'});
	}
	// The pattern must end in this single 'f' edge, so no shorter prefix of the chain matches and
	// exactly one path of kHops + 1 hops remains.
	raw.push_back({kHops, kHops + 1, 'f'});
	auto [a, g] = make(raw, "((`e`)*) . (`f`)", {0});
	for (auto [selector, restrictor] :
	     {std::pair{Selector::AllShortest, Restrictor::Walk}, std::pair{Selector::ShortestKGroups, Restrictor::Walk},
	      std::pair{Selector::AnyShortest, Restrictor::Acyclic}, std::pair{Selector::AllShortest, Restrictor::Trail}}) {
		SCOPED_TRACE(std::string(selector_name(selector)) + " " + restrictor_name(restrictor));
		SearchRequest req;
		req.selector = selector;
		req.restrictor = restrictor;
		req.k = 1;
		req.threads = 1; // the search runs on the calling thread
		PathRows rows;
		vesk::run_on_deep_stack([&] { rows = search(g, a, {0}, req).joined(); }, 512u << 10);
		ASSERT_EQ(rows.size(), 1u);
		EXPECT_EQ(rows[0].length, kHops + 1);
		ASSERT_EQ(rows[0].nodes.size(), static_cast<size_t>(kHops + 2));
		// Keys equal positions along the chain, so the middle node shows that the path was rebuilt
		// in the right order and not just to the right length.
		EXPECT_EQ(rows[0].nodes[kHops / 2], kHops / 2);
		EXPECT_EQ(a.labels[rows[0].labels.back()], "f");
	}
}

namespace {

struct Flat {
	int64_t src, dst, length;
	std::vector<int64_t> nodes;
	std::vector<int> labels;
	int64_t group, rank;
	bool operator==(const Flat &) const = default;
};

// Applies unmap to the two ends and to every node on the path, so rows found over different key
// sets can be compared as equal values.
std::vector<Flat> flat(const PathRows &rows, int64_t (*unmap)(int64_t)) {
	std::vector<Flat> out;
	for (size_t i = 0; i < rows.size(); ++i) {
		auto r = rows[i];
		Flat f{unmap(r.src), unmap(r.dst), r.length, {}, {r.labels.begin(), r.labels.end()}, r.group, r.rank};
		for (int64_t n : r.nodes) {
			f.nodes.push_back(unmap(n));
		}
		out.push_back(std::move(f));
	}
	return out;
}

} // namespace

// Keys numbered 1..n by the caller take a table lookup, spread keys a sorted search; many
// starts are cut into blocks over the threads and joined back in order of start.
TEST(PathSearch, SameRowsWhateverTheKeysAndThreads) {
	using Map = int64_t (*)(int64_t);
	Map same = [](int64_t v) { return v; };
	// Key 100 maps to 0 and smaller ones to negative keys. The factor is positive, so the order of
	// the keys, and with it the order of the rows, is preserved, and the division in unspread is
	// exact.
	Map spread = [](int64_t v) { return (v - 100) * int64_t{45'035'996'273'704}; };
	Map unspread = [](int64_t v) { return v / int64_t{45'035'996'273'704} + 100; };
	std::mt19937 rng(5);
	std::vector<std::tuple<int64_t, int64_t, int>> raw;
	for (int i = 0; i < 400; ++i) {
		// Repeated edges among them: kept once.
		raw.emplace_back(rng() % 300 + 1, rng() % 300 + 1, static_cast<int>(rng() % 2));
	}
	std::vector<int64_t> starts;
	// Edges end at key 300, so the last ten starts have none. The graph must still count them,
	// which is why 310 nodes are expected below.
	for (int64_t s = 1; s <= 310; ++s) {
		starts.push_back(s);
	}
	auto a = compile_pattern("((`a`) . ((`b`)*)){1,}");
	for (Selector selector : {Selector::AnyShortest, Selector::Reachable, Selector::ShortestKGroups, Selector::AnyK}) {
		std::vector<Flat> first;
		for (auto [map, unmap, threads] : {std::tuple{same, same, 1u}, std::tuple{same, same, 3u},
		                                   std::tuple{spread, unspread, 1u}, std::tuple{spread, unspread, 4u}}) {
			std::vector<Edge> edges;
			for (auto [x, y, l] : raw) {
				// The label numbers 0 and 1 are used directly as indices, relying on the pattern
				// naming a before b.
				edges.push_back({map(x), map(y), l});
			}
			std::vector<int64_t> mapped;
			for (int64_t s : starts) {
				mapped.push_back(map(s));
			}
			Graph g(edges, a.labels.size(), mapped);
			ASSERT_EQ(g.nodes(), 310u);
			for (const auto *arcs : {&g.forward(), &g.reverse()}) {
				for (size_t v = 0; v < g.nodes(); ++v) {
					// The arcs of node v lie between offsets[v] and offsets[v + 1]. Strictly
					// rising (label, end) pairs prove both that they are sorted and that repeated
					// edges were merged.
					for (uint32_t i = arcs->offsets[v] + 1; i < arcs->offsets[v + 1]; ++i) {
						EXPECT_LT(std::make_pair(arcs->labels[i - 1], arcs->ends[i - 1]),
						          std::make_pair(arcs->labels[i], arcs->ends[i]));
					}
				}
			}
			SearchRequest req;
			req.selector = selector;
			req.k = 2;
			req.threads = threads;
			auto rows = search(g, a, mapped, req).joined();
			auto got = flat(rows, unmap);
			// The first run, with plain keys and one thread, becomes the reference. Requiring over
			// 1000 rows keeps the later comparisons from being trivial.
			if (first.empty()) {
				ASSERT_GT(got.size(), 1000u);
				first = std::move(got);
			} else {
				EXPECT_TRUE(got == first) << selector_name(selector) << " threads " << threads;
			}
		}
	}
}

// Four threads asked for where none can start: the calling thread searches from every start.
TEST(PathSearch, WorkCompletesWhereNoThreadCanStart) {
	std::mt19937 rng(9);
	std::vector<RawEdge> raw;
	for (int i = 0; i < 300; ++i) {
		raw.push_back({static_cast<int64_t>(rng() % 120), static_cast<int64_t>(rng() % 120), rng() % 2 ? 'a' : 'b'});
	}
	std::vector<int64_t> starts;
	for (int64_t s = 0; s < 120; ++s) {
		starts.push_back(s);
	}
	auto [a, g] = make(raw, "((`a`) . ((`b`)*)){1,}", starts);
	SearchRequest req;
	req.selector = Selector::AnyShortest;
	req.threads = 1;
	auto same = [](int64_t v) { return v; };
	// The reference is computed with one thread before the restriction applies; the callable below
	// then compares against it and hands back just the verdict.
	const auto want = flat(search(g, a, starts, req).joined(), same);
	ASSERT_GT(want.size(), 100u);
	req.threads = 4;
	const auto end =
	    vesk_test::run_where_no_thread_starts([&] { return flat(search(g, a, starts, req).joined(), same) == want; });
	if (end == vesk_test::ChildEnd::NotLimited) {
		GTEST_SKIP() << "this machine lets the child start threads past its process limit";
	}
	EXPECT_EQ(end, vesk_test::ChildEnd::Passed);
}
