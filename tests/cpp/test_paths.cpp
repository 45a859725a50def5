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

#include "vesk/paths/pattern.hpp"
#include "vesk/paths/search.hpp"

using namespace vesk::paths;

namespace {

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
		if (p[i] == '`') {
			out += p[i + 1];
			i += 2;
		} else if (p[i] != ' ' && p[i] != '.') {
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
	std::vector<std::string> words{""};
	for (int len = 1; len <= 6; ++len) {
		std::vector<std::string> more;
		for (const auto &w : words) {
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
			EXPECT_EQ(known && a.accepts(seq(a, w)), std::regex_match(w, re)) << p << " on '" << w << "'";
		}
	}
}

TEST(PathPattern, LabelsHoldAnyCharacterButABacktick) {
	auto a = compile_pattern("(`knows (since).x|y`) . (`b`)");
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

struct RawEdge {
	int64_t a, b;
	char label;
};

struct BrutePath {
	std::vector<int64_t> nodes;
	std::string labels;
	bool operator<(const BrutePath &o) const {
		if (labels.size() != o.labels.size()) {
			return labels.size() < o.labels.size();
		}
		return std::tie(nodes, labels) < std::tie(o.nodes, o.labels);
	}
};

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
		if (r == Restrictor::Trail) {
			return std::find(used.begin(), used.end(), e) == used.end();
		}
		bool repeats = std::find(p.nodes.begin(), p.nodes.end(), edge.b) != p.nodes.end();
		if (r == Restrictor::Acyclic) {
			return !repeats;
		}
		if (r == Restrictor::Simple) {
			bool closed = p.nodes.size() > 1 && p.nodes.back() == src;
			return !closed && (!repeats || edge.b == src);
		}
		return true;
	};
	auto dfs = [&](auto &self) -> void {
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
				if (!takes_k(selector) && k > 1) {
					continue;
				}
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
					bool complete = restrictor == Restrictor::Simple || restrictor == Restrictor::Acyclic;
					for (const auto &[dst, paths] : expected) {
						bool decided = false;
						auto chosen = choose(paths, selector, k, complete, decided);
						if (!decided) {
							continue;
						}
						++decided_pairs;
						const auto &got = ours[{src, dst}];
						ASSERT_EQ(got.size(), chosen.size()) << pattern << " " << src << "->" << dst << " k=" << k;
						std::set<std::pair<std::vector<int64_t>, std::string>> want_all, got_all;
						for (size_t i = 0; i < chosen.size(); ++i) {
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
							if (selector == Selector::Any) {
								EXPECT_TRUE(std::regex_match(labels, re));
								EXPECT_EQ(nodes.front(), src);
								EXPECT_EQ(nodes.back(), dst);
								continue;
							}
							want_all.insert({chosen[i].nodes, chosen[i].labels});
							got_all.insert({nodes, labels});
							EXPECT_EQ(nodes, chosen[i].nodes) << pattern << " " << src << "->" << dst;
							if (selector == Selector::ShortestKGroups) {
								EXPECT_EQ(got[i].rank, static_cast<int64_t>(i) + 1);
								long group = 1;
								for (size_t j = 1; j <= i; ++j) {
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

namespace {

struct Flat {
	int64_t src, dst, length;
	std::vector<int64_t> nodes;
	std::vector<int> labels;
	int64_t group, rank;
	bool operator==(const Flat &) const = default;
};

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
	Map spread = [](int64_t v) { return (v - 100) * int64_t{45'035'996'273'704}; };
	Map unspread = [](int64_t v) { return v / int64_t{45'035'996'273'704} + 100; };
	std::mt19937 rng(5);
	std::vector<std::tuple<int64_t, int64_t, int>> raw;
	for (int i = 0; i < 400; ++i) {
		// Repeated edges among them: kept once.
		raw.emplace_back(rng() % 300 + 1, rng() % 300 + 1, static_cast<int>(rng() % 2));
	}
	std::vector<int64_t> starts;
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
				edges.push_back({map(x), map(y), l});
			}
			std::vector<int64_t> mapped;
			for (int64_t s : starts) {
				mapped.push_back(map(s));
			}
			Graph g(edges, a.labels.size(), mapped);
			ASSERT_EQ(g.nodes(), 310u);
			for (size_t l = 0; l < g.labels(); ++l) {
				const auto &rows = g.forward(l);
				for (size_t v = 0; v < g.nodes(); ++v) {
					EXPECT_TRUE(std::adjacent_find(
					                rows.targets.begin() + rows.offsets[v], rows.targets.begin() + rows.offsets[v + 1],
					                std::greater_equal<uint32_t>()) == rows.targets.begin() + rows.offsets[v + 1]);
				}
			}
			SearchRequest req;
			req.selector = selector;
			req.k = 2;
			req.threads = threads;
			auto rows = search(g, a, mapped, req).joined();
			auto got = flat(rows, unmap);
			if (first.empty()) {
				ASSERT_GT(got.size(), 1000u);
				first = std::move(got);
			} else {
				EXPECT_TRUE(got == first) << selector_name(selector) << " threads " << threads;
			}
		}
	}
}
