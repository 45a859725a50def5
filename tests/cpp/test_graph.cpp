// The graph operator's algorithms against brute force on small seeded graphs: distances and
// reachability by Floyd-Warshall, triangles by triple loops, components by union-find, exact
// betweenness by counting shortest paths, the diameter from all distances; and the bounds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "thread_limit.hpp"
#include "vesk/common/error.hpp"
#include "vesk/graph/node_keys.hpp"
#include "vesk/graph/pool.hpp"
#include "vesk/graph/run.hpp"

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

using namespace vesk::graph;

namespace {

// Stands for "no path". Infinity plus any finite length stays infinity, so a relaxation through a
// missing leg never wins, and unreachable pairs can be tested with an exact comparison.
constexpr double kInf = std::numeric_limits<double>::infinity();

struct Sample {
	uint32_t n;
	std::vector<Edge> edges;
};

// Draws 8 to 17 nodes and between n and 3n - 1 edges. Self loops and parallel edges are left in on
// purpose, since the oracles below have to treat them as the algorithms do. The standard fixes the
// output of mt19937, so a failing seed gives the same graph again.
Sample sample(unsigned seed, bool weighted) {
	std::mt19937 rng(seed);
	Sample s;
	s.n = 8 + rng() % 10;
	const unsigned m = s.n + rng() % (2 * s.n);
	for (unsigned i = 0; i < m; ++i) {
		Edge e{static_cast<uint32_t>(rng() % s.n), static_cast<uint32_t>(rng() % s.n), 1.0};
		// Weights run from 0.5 to 5.45, so they are always positive. The extra draw per edge means
		// that one seed gives the same node and edge counts with and without weights, but
		// different endpoints.
		if (weighted) {
			e.w = 0.5 + (rng() % 100) / 20.0;
		}
		s.edges.push_back(e);
	}
	return s;
}

// Turns a sample into a request and runs it. The name must be in the algorithm table, because the
// pointer found is dereferenced unchecked. The edges are copied, so one sample can serve many
// runs.
Result run_on(const char *algorithm, const Sample &s, bool directed, bool weighted, unsigned threads = 0,
              std::vector<std::string> extra = {}) {
	Request r;
	r.algorithm = find_algorithm(algorithm);
	std::vector<std::string> texts{option_text("directed", directed ? "1" : "0"),
	                               option_text("weighted", weighted ? "1" : "0"), option_text("edge_concept", "E")};
	texts.insert(texts.end(), extra.begin(), extra.end());
	r.options = read_options(*r.algorithm, texts);
	r.nodes = s.n;
	r.edges = s.edges;
	r.limits.threads = threads;
	return run(std::move(r), nullptr);
}

// Shortest distances, every pair; a self pair is 0.
std::vector<std::vector<double>> floyd(const Sample &s, bool directed, bool weighted) {
	std::vector<std::vector<double>> d(s.n, std::vector<double>(s.n, kInf));
	for (uint32_t v = 0; v < s.n; ++v) {
		d[v][v] = 0;
	}
	for (const Edge &e : s.edges) {
		const double w = weighted ? e.w : 1.0;
		// The minimum keeps the lightest of parallel edges. It also leaves the diagonal at 0 under
		// a self loop, as no sample weight is negative.
		d[e.a][e.b] = std::min(d[e.a][e.b], w);
		if (!directed) {
			d[e.b][e.a] = std::min(d[e.b][e.a], w);
		}
	}
	// The middle node k must be the outermost loop: after round k, d[i][j] is the shortest length
	// using only nodes 0 to k in between. With another nesting, some paths would be missed.
	for (uint32_t k = 0; k < s.n; ++k) {
		for (uint32_t i = 0; i < s.n; ++i) {
			for (uint32_t j = 0; j < s.n; ++j) {
				d[i][j] = std::min(d[i][j], d[i][k] + d[k][j]);
			}
		}
	}
	return d;
}

// The undirected simple graph under the sample: direction, parallel edges and self loops all
// vanish. Triangles are counted on this.
std::vector<std::vector<bool>> simple_adjacency(const Sample &s) {
	std::vector<std::vector<bool>> a(s.n, std::vector<bool>(s.n, false));
	for (const Edge &e : s.edges) {
		if (e.a != e.b) {
			a[e.a][e.b] = a[e.b][e.a] = true;
		}
	}
	return a;
}

// The parameter is the seed given to sample, so each test body runs once per seed.
class Seeds : public ::testing::TestWithParam<unsigned> {};

TEST_P(Seeds, DistancesAndReachabilityEqualFloydWarshall) {
	for (bool directed : {true, false}) {
		for (bool weighted : {true, false}) {
			const Sample s = sample(GetParam(), weighted);
			const auto d = floyd(s, directed, weighted);
			std::map<std::pair<uint32_t, uint32_t>, double> got;
			const Result r = run_on("distance", s, directed, weighted);
			for (size_t i = 0; i < r.rows; ++i) {
				// Keyed by the (from, to) pair, so the comparison does not depend on the order in
				// which rows come back.
				got[{r.nodes[0][i], r.nodes[1][i]}] = r.reals[i];
			}
			std::set<std::pair<uint32_t, uint32_t>> reach;
			const Result q = run_on("reachable", s, directed, weighted);
			for (size_t i = 0; i < q.rows; ++i) {
				reach.insert({q.nodes[0][i], q.nodes[1][i]});
			}
			size_t finite = 0, pairs = 0;
			for (uint32_t u = 0; u < s.n; ++u) {
				for (uint32_t v = 0; v < s.n; ++v) {
					if (d[u][v] == kInf) {
						EXPECT_EQ(got.count({u, v}), 0u);
						continue;
					}
					// Self pairs count here because their distance is 0, so the distance rows must
					// include (u, u) for every node.
					++finite;
					// This has to be an assertion that ends the test: the lookup with [] below
					// would otherwise insert a missing pair and spoil the size check after the
					// loops.
					ASSERT_EQ(got.count(std::make_pair(u, v)), 1u) << u << " " << v;
					EXPECT_NEAR(got[std::make_pair(u, v)], d[u][v], 1e-9);
					// reachable leaves out (u, u), as descendants does
					pairs += u != v;
					EXPECT_EQ(reach.count({u, v}), u != v ? 1u : 0u);
				}
			}
			// The sizes catch surplus rows. For an unreachable pair the loop goes on before it
			// looks at reach, so a wrong row of reachable shows up only in this count.
			EXPECT_EQ(got.size(), finite);
			EXPECT_EQ(reach.size(), pairs);
		}
	}
}

TEST_P(Seeds, TrianglesEqualTripleLoops) {
	const Sample s = sample(GetParam(), false);
	const auto a = simple_adjacency(s);
	std::vector<int64_t> per(s.n, 0);
	int64_t total = 0;
	// With x < y < z each triangle is met exactly once, and it adds one to each of its three
	// corners.
	for (uint32_t x = 0; x < s.n; ++x) {
		for (uint32_t y = x + 1; y < s.n; ++y) {
			for (uint32_t z = y + 1; z < s.n; ++z) {
				if (a[x][y] && a[y][z] && a[x][z]) {
					++total;
					++per[x], ++per[y], ++per[z];
				}
			}
		}
	}
	// The expected numbers come from the graph without direction, so both settings must give them.
	for (bool directed : {true, false}) {
		EXPECT_EQ(run_on("num_triangles", s, directed, false).integers, std::vector<int64_t>{total});
		EXPECT_EQ(run_on("triangle_count", s, directed, false).integers, per);
		EXPECT_EQ(run_on("unique_triangle", s, directed, false).rows, static_cast<size_t>(total));
		// Here a triangle appears once for each order of its corners, 3 * 2 * 1 = 6 rows, where
		// unique_triangle gives a single row.
		EXPECT_EQ(run_on("triangle", s, directed, false).rows, static_cast<size_t>(6 * total));
	}
}

TEST_P(Seeds, ComponentsEqualUnionFind) {
	const Sample s = sample(GetParam(), false);
	std::vector<uint32_t> parent(s.n);
	std::iota(parent.begin(), parent.end(), 0u);
	auto find = [&](uint32_t v) {
		while (parent[v] != v) {
			// Path halving: the node is pointed at its grandparent and the walk goes on from
			// there. Roots point at themselves, so the loop ends at one.
			v = parent[v] = parent[parent[v]];
		}
		return v;
	};
	for (const Edge &e : s.edges) {
		parent[find(e.a)] = find(e.b);
	}
	std::map<uint32_t, int64_t> label;
	std::vector<int64_t> want;
	for (uint32_t v = 0; v < s.n; ++v) {
		// The size is read before the insertion, so a new root gets the next free number and a
		// known root keeps its own. Components are thus numbered by their lowest node: with {0, 2}
		// and {1} the labels are 0, 1, 0, and the algorithm must number them the same way.
		auto [it, added] = label.emplace(find(v), static_cast<int64_t>(label.size()));
		want.push_back(it->second);
	}
	EXPECT_EQ(run_on("weakly_connected_component", s, true, false).integers, want);
	EXPECT_EQ(run_on("is_connected", s, true, false).truths, std::vector<uint8_t>{label.size() == 1});
}

TEST_P(Seeds, ExactBetweennessCountsShortestPaths) {
	const Sample s = sample(GetParam(), false);
	const auto d = floyd(s, true, false);
	// sigma[u][v]: shortest paths from u to v, counted over the multigraph's distinct arcs
	std::vector<std::vector<bool>> arc(s.n, std::vector<bool>(s.n, false));
	for (const Edge &e : s.edges) {
		// Parallel edges write the same value again, so they collapse into one arc, and a self
		// loop never becomes one.
		arc[e.a][e.b] = e.a != e.b;
	}
	std::vector<std::vector<double>> sigma(s.n, std::vector<double>(s.n, 0));
	for (uint32_t u = 0; u < s.n; ++u) {
		std::vector<uint32_t> order(s.n);
		std::iota(order.begin(), order.end(), 0u);
		// Nodes are taken by rising distance from u, so the count of every predecessor is final
		// before it is added to a later node. Hop counts are small whole numbers, which doubles
		// hold exactly, so the equality tests below are sound.
		std::sort(order.begin(), order.end(), [&](uint32_t x, uint32_t y) { return d[u][x] < d[u][y]; });
		// The empty path from u to itself is the one from which all other counts grow.
		sigma[u][u] = 1;
		for (uint32_t v : order) {
			for (uint32_t w = 0; w < s.n; ++w) {
				// A predecessor w has an arc to v and lies one hop nearer to u. Infinity plus 1
				// equals infinity, so the last test is needed to keep unreachable nodes out.
				if (arc[w][v] && d[u][w] + 1 == d[u][v] && d[u][v] != kInf) {
					sigma[u][v] += sigma[u][w];
				}
			}
		}
	}
	// The number of ordered pairs that leave out v. Samples have at least 8 nodes, so the divisor
	// is never zero.
	const double scale = 1.0 / ((s.n - 1.0) * (s.n - 2.0));
	// A thousand pivots is more than the 17 nodes a sample can have, and the result is held
	// against exact values, not an estimate.
	const Result r = run_on("betweenness_centrality", s, true, false, 0, {option_text("param_num_pivots", "1000")});
	for (uint32_t v = 0; v < s.n; ++v) {
		double want = 0;
		for (uint32_t a = 0; a < s.n; ++a) {
			for (uint32_t b = 0; b < s.n; ++b) {
				// v lies on a shortest path from a to b just when the two legs add up to the
				// whole. The share through v is the product of the leg counts over all shortest
				// paths: on 0 -> 1 -> 2, node 1 gets 1 * 1 / 1 = 1 from the pair (0, 2). Without
				// the test for infinity, an unreachable pair could pass as inf == inf and divide 0
				// by 0.
				if (a != v && b != v && a != b && d[a][b] != kInf && d[a][v] + d[v][b] == d[a][b]) {
					want += sigma[a][v] * sigma[v][b] / sigma[a][b];
				}
			}
		}
		EXPECT_NEAR(r.reals[v], want * scale, 1e-9) << v;
	}
}

TEST_P(Seeds, DiameterBoundsEqualTheLargestHopDistance) {
	const Sample s = sample(GetParam(), false);
	// Distances are taken over undirected hops although the runs below ask for a directed graph,
	// so both bounds must ignore direction.
	const auto d = floyd(s, false, false);
	int64_t want = 0;
	for (const auto &row : d) {
		for (double x : row) {
			// Unreachable pairs are skipped, so in a graph of several components the answer is the
			// largest distance found inside any one of them.
			if (x != kInf) {
				want = std::max(want, static_cast<int64_t>(x));
			}
		}
	}
	EXPECT_EQ(run_on("min_bound", s, true, false).integers, std::vector<int64_t>{want});
	EXPECT_EQ(run_on("max_bound", s, true, false).integers, std::vector<int64_t>{want});
}

// Bit for bit: sums are taken in an order that does not depend on the threads.
TEST_P(Seeds, OneThreadAndEightGiveTheSameRows) {
	const Sample s = sample(GetParam(), true);
	for (const char *algorithm : {"pagerank", "betweenness_centrality", "distance", "jaccard_similarity", "adamic_adar",
	                              "louvain", "infomap", "label_propagation"}) {
		const Result one = run_on(algorithm, s, true, true, 1), many = run_on(algorithm, s, true, true, 8);
		EXPECT_EQ(one.nodes[0], many.nodes[0]) << algorithm;
		EXPECT_EQ(one.nodes[1], many.nodes[1]) << algorithm;
		EXPECT_EQ(one.integers, many.integers) << algorithm;
		EXPECT_EQ(one.reals, many.reals) << algorithm;
	}
}

// The upper end of Range is left out, so the seeds are 1 to 8.
INSTANTIATE_TEST_SUITE_P(Graph, Seeds, ::testing::Range(1u, 9u));

TEST(GraphBounds, RowsPastTheBoundAreRefusedNamingIt) {
	Sample s{30, {}};
	// A chain of 30 nodes: node i reaches the 29 - i nodes after it, 435 pairs in all, well past
	// the bound of 100 set below.
	for (uint32_t i = 0; i + 1 < s.n; ++i) {
		s.edges.push_back({i, i + 1, 1});
	}
	Request r;
	r.algorithm = find_algorithm("reachable");
	r.options = read_options(*r.algorithm, std::vector<std::string>{option_text("directed", "1")});
	r.nodes = s.n;
	r.edges = s.edges;
	r.limits.max_rows = 100;
	try {
		run(std::move(r), nullptr);
		FAIL() << "no refusal";
	} catch (const vesk::EngineError &e) {
		EXPECT_NE(std::string(e.what()).find("more than 100 rows"), std::string::npos) << e.what();
		EXPECT_NE(std::string(e.what()).find("from_"), std::string::npos) << e.what();
	}
}

TEST(GraphBounds, EdgesToNoNodeAreDroppedAndMultigraphDegreesCountEach) {
	// Node 7 does not exist among three nodes, so that edge must go. The two equal edges from 0 to
	// 1 stay apart, which gives 2 edges and an outdegree of 2 for node 0.
	Sample s{3, {{0, 1, 1}, {0, 1, 1}, {1, 7, 1}}};
	EXPECT_EQ(run_on("num_edges", s, true, false).integers, std::vector<int64_t>{2});
	EXPECT_EQ(run_on("outdegree", s, true, false).integers, (std::vector<int64_t>{2, 0, 0}));
	Request r;
	r.algorithm = find_algorithm("num_edges");
	// An aggregator folds parallel edges into one, so the same input now counts 1 edge.
	r.options = read_options(*r.algorithm, std::vector<std::string>{option_text("aggregator", "sum")});
	r.nodes = s.n;
	r.edges = s.edges;
	EXPECT_EQ(run(std::move(r), nullptr).integers, std::vector<int64_t>{1});
}

// A graph large enough that the rows split into many chunks and the pivots into many batches.
Sample large_sample(unsigned seed, uint32_t n, unsigned degree) {
	// Makes n * degree edges with weights from 0.25 to 4.246. About one edge in eight starts at
	// one of the first 50 nodes, so n must be at least 50 for those numbers to exist.
	std::mt19937 rng(seed);
	Sample s{n, {}};
	for (uint32_t i = 0; i < n * degree; ++i) {
		// Hubs among them, so the threads' shares of the work differ.
		const uint32_t a = rng() % 8 == 0 ? static_cast<uint32_t>(rng() % 50) : static_cast<uint32_t>(rng() % n);
		s.edges.push_back({a, static_cast<uint32_t>(rng() % n), 0.25 + (rng() % 1000) / 250.0});
	}
	return s;
}

bool same_rows(const Result &a, const Result &b) {
	auto same_doubles = [](const std::vector<double> &x, const std::vector<double> &y) {
		// Compares bits, not values: 0.0 and -0.0 differ, and a NaN equals one with the same bits,
		// which == would deny. The empty case is answered first because data() may then be null,
		// which memcmp must not be given.
		return x.size() == y.size() && (x.empty() || std::memcmp(x.data(), y.data(), x.size() * sizeof(double)) == 0);
	};
	return a.rows == b.rows && a.nodes[0] == b.nodes[0] && a.nodes[1] == b.nodes[1] && a.nodes[2] == b.nodes[2] &&
	       a.integers == b.integers && a.truths == b.truths && same_doubles(a.reals, b.reals);
}

struct Call {
	const char *algorithm;
	bool directed, weighted;
	std::vector<std::string> extra;
};

// The parallel kernels, with the node sets that keep the pair algorithms' rows few.
const std::vector<Call> &parallel_calls() {
	// Built once and returned by reference. The order stays fixed, which lets a test match stored
	// results to calls by index.
	static const std::vector<Call> calls = {
	    {"pagerank", true, true, {}},
	    {"pagerank", false, false, {option_text("param_tolerance", "1e-12")}},
	    {"eigenvector_centrality", false, true, {}},
	    {"betweenness_centrality", true, false, {option_text("param_num_pivots", "40")}},
	    {"betweenness_centrality", false, true, {option_text("param_num_pivots", "33")}},
	    {"distance", true, true, {option_text("param_from_", "s")}},
	    {"jaccard_similarity", false, false, {option_text("param_from_", "s")}},
	    {"cosine_similarity", true, false, {option_text("param_from_", "s")}},
	    {"adamic_adar", false, false, {option_text("param_from_", "s")}},
	    {"triangle_count", false, false, {}},
	    {"louvain", false, true, {}},
	    {"infomap", true, true, {}},
	};
	return calls;
}

Result run_call(const Call &call, const Sample &s, unsigned threads) {
	Request r;
	r.algorithm = find_algorithm(call.algorithm);
	std::vector<std::string> texts{option_text("directed", call.directed ? "1" : "0"),
	                               option_text("weighted", call.weighted ? "1" : "0")};
	texts.insert(texts.end(), call.extra.begin(), call.extra.end());
	r.options = read_options(*r.algorithm, texts);
	r.nodes = s.n;
	r.edges = s.edges;
	// Only calls that pass param_from_ get a node set. The number 11111 is past the last node of
	// both graphs used here, 9'000 and 6'000 nodes, so the set also carries a member that names no
	// node.
	if (r.options.has(NodeSet::From)) {
		r.sets[static_cast<int>(NodeSet::From)] = {0, 1, 7, 4000, 11111};
	}
	r.limits.threads = threads;
	return run(std::move(r), nullptr);
}

TEST(GraphThreads, EveryParallelKernelGivesTheSameDoublesOnAnyThreadCount) {
	const Sample s = large_sample(3, 9'000, 3);
	for (const Call &call : parallel_calls()) {
		SCOPED_TRACE(call.algorithm);
		const Result one = run_call(call, s, 1);
		// Two empty results would compare as equal, so the reference must have rows for the
		// comparison to mean anything.
		ASSERT_GT(one.rows, 0u);
		for (unsigned threads : {8u, 3u}) {
			EXPECT_TRUE(same_rows(one, run_call(call, s, threads))) << threads << " threads";
		}
	}
}

// Each kernel asks for eight threads where none can start: the calling thread does the work.
TEST(GraphThreads, WorkCompletesWhereNoThreadCanStart) {
	const Sample s = large_sample(4, 6'000, 3);
	// The expected rows are computed first, with one thread and outside the restricted call.
	// Inside it, the callback reports a mismatch through its return value.
	std::vector<Result> want;
	for (const Call &call : parallel_calls()) {
		want.push_back(run_call(call, s, 1));
	}
	const auto end = vesk_test::run_where_no_thread_starts([&] {
		for (size_t i = 0; i < parallel_calls().size(); ++i) {
			if (!same_rows(want[i], run_call(parallel_calls()[i], s, 8))) {
				return false;
			}
		}
		return true;
	});
	if (end == vesk_test::ChildEnd::NotLimited) {
		GTEST_SKIP() << "this machine lets the child start threads past its process limit";
	}
	EXPECT_EQ(end, vesk_test::ChildEnd::Passed);
}

// Gives back the message of the error, or "no refusal" when the run succeeds, so a caller's search
// for the expected text fails in that case too.
std::string refusal(Request r) {
	try {
		run(std::move(r), nullptr);
	} catch (const vesk::EngineError &e) {
		return e.what();
	}
	return "no refusal";
}

// A request without edges and with default limits; callers add edges, sets or tighter limits
// afterwards.
Request bare(const char *algorithm, uint32_t nodes, std::vector<std::string> texts = {}) {
	Request r;
	r.algorithm = find_algorithm(algorithm);
	texts.push_back(option_text("edge_concept", "E"));
	r.options = read_options(*r.algorithm, texts);
	r.nodes = nodes;
	return r;
}

// Answers and refusals that come before any memory per node is taken: a graph of four thousand
// million nodes would need many gigabytes.
TEST(GraphBounds, CountsNeedNoNodesAndLargeAnswersAreRefusedFirst) {
	constexpr uint32_t kHuge = 4'000'000'000u;
	Request count = bare("num_nodes", kHuge);
	EXPECT_EQ(run(std::move(count), nullptr).integers, std::vector<int64_t>{kHuge});
	Request edges = bare("num_edges", kHuge, {option_text("aggregator", "sum")});
	// The three edges between 0 and 1 fold into one whichever way they point. The edge from kHuge
	// - 1, the last node, counts; the one from kHuge is one past the end and is dropped. That
	// leaves 2.
	edges.edges = {{0, 1, 1}, {1, 0, 1}, {0, 1, 2}, {kHuge - 1, 3, 1}, {kHuge, 0, 1}};
	EXPECT_EQ(run(std::move(edges), nullptr).integers, std::vector<int64_t>{2});
	for (const char *algorithm : {"degree", "pagerank", "louvain", "weakly_connected_component"}) {
		EXPECT_NE(refusal(bare(algorithm, 50'000'000)).find("more than 10000000 rows, one per node"), std::string::npos)
		    << algorithm;
	}
	// The rows of `of` count, each member once.
	Request few = bare("degree", 1'000, {option_text("param_of", "x")});
	// The repeated 3 counts once and 5000 lies past the 1'000 nodes, so two rows remain. They fit
	// a bound of 2 exactly: only more than max_rows is refused.
	few.sets[static_cast<int>(NodeSet::Of)] = {3, 3, 9, 5000};
	few.limits.max_rows = 2;
	EXPECT_EQ(run(std::move(few), nullptr).nodes[0], (std::vector<uint32_t>{3, 9}));
	Request all = bare("degree", 1'000);
	all.limits.max_rows = 2;
	EXPECT_NE(refusal(std::move(all)).find("more than 2 rows, one per node; restrict it with of"), std::string::npos);
	for (const char *algorithm : {"is_connected", "num_triangles", "min_bound", "reachable"}) {
		EXPECT_NE(refusal(bare(algorithm, kHuge)).find("the graph has 4000000000 nodes, more than the 20000000"),
		          std::string::npos)
		    << algorithm;
	}
}

TEST(GraphBounds, IterationsAreBoundedByTheirWork) {
	const Sample s = large_sample(5, 2'000, 2);
	// Zero tolerances and a trillion rounds leave the work bound as the limit that matters. At
	// 2'000 nodes a round, 25 rounds already come to the 50'000 allowed below.
	for (auto [algorithm, texts, lower] :
	     {std::tuple{"pagerank",
	                 std::vector<std::string>{option_text("param_tolerance", "0"),
	                                          option_text("param_max_iter", "1000000000000")},
	                 "lower max_iter or raise tolerance"},
	      std::tuple{"eigenvector_centrality",
	                 std::vector<std::string>{option_text("param_tolerance", "0"),
	                                          option_text("param_max_iter", "1000000000000")},
	                 "lower max_iter or raise tolerance"},
	      std::tuple{"label_propagation",
	                 std::vector<std::string>{option_text("param_sweep_tolerance", "0"),
	                                          option_text("param_max_sweeps", "1000000000000")},
	                 "lower max_sweeps"}}) {
		Request r = bare(algorithm, s.n, texts);
		r.edges = s.edges;
		r.limits.max_iteration_work = 5e4;
		const std::string why = refusal(std::move(r));
		EXPECT_NE(why.find("its iterations would visit more than 50000 nodes and arcs; " + std::string(lower)),
		          std::string::npos)
		    << why;
	}
}

TEST(GraphBounds, NegativeInfinityIsNamed) {
	Request r = bare("distance", 3, {option_text("weighted", "1"), option_text("directed", "1")});
	// The first edge is ordinary, so the refusal can only come from the second.
	r.edges = {{0, 1, 1}, {1, 2, -std::numeric_limits<double>::infinity()}};
	EXPECT_NE(refusal(std::move(r)).find("an edge weighs -inf, and the algorithm takes no negative weights"),
	          std::string::npos);
}

// A stop asked for while a long run goes on ends it with Stopped, at once when asked before.
TEST(GraphBounds, ARunStopsWhenAsked) {
	const Sample s = large_sample(6, 30'000, 3);
	// Settings that keep a run busy well after the delay: tolerances of zero with huge round
	// limits, a pivot count equal to the node count, and distances from every node.
	const std::vector<std::pair<const char *, std::vector<std::string>>> calls = {
	    {"pagerank", {option_text("param_tolerance", "0"), option_text("param_max_iter", "1000000000000")}},
	    {"betweenness_centrality", {option_text("param_num_pivots", "30000")}},
	    {"louvain",
		 {option_text("param_sweep_tolerance", "0"), option_text("param_max_sweeps", "1000000000000"),
		  option_text("param_level_tolerance", "0"), option_text("param_max_levels", "1000000000000")}},
	    {"distance", {}},
	};
	for (const auto &[algorithm, texts] : calls) {
		for (int delay_ms : {0, 30}) {
			SCOPED_TRACE(std::string(algorithm) + " after " + std::to_string(delay_ms) + " ms");
			// With no delay the flag is already set before the run begins; otherwise the other
			// thread sets it while the run goes on. The request holds only a pointer, so the flag
			// must outlive the run.
			std::atomic<bool> stop{delay_ms == 0};
			Request r = bare(algorithm, s.n, texts);
			r.edges = s.edges;
			r.stop = &stop;
			r.limits.threads = 4;
			std::thread stopper([&] {
				std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
				stop = true;
			});
			// An expectation that lets the test go on is needed here: leaving before join would
			// destroy a joinable thread, which ends the whole process.
			EXPECT_THROW(run(std::move(r), nullptr), Stopped);
			stopper.join();
		}
	}
}

// Keys are found by hash wherever their slots wrap around, an absent one is none, and two keys of
// one hash are reported rather than one of them answering for both.
TEST(GraphNodeKeys, EachHashFindsItsNumberAndASharedOneIsReported) {
	// Hashes that all want the first slots, and one that wants the last.
	std::vector<uint64_t> hashes = {0, 16, 32, 48, 15, 31, 1ull << 40};
	const NodeKeys keys(hashes);
	EXPECT_FALSE(keys.collided());
	EXPECT_EQ(keys.nodes(), hashes.size());
	// A node's number is the position of its hash in the input.
	for (uint32_t v = 0; v < hashes.size(); ++v) {
		EXPECT_EQ(keys.number(hashes[v]), v);
	}
	// 47 and the all-ones value share their low four bits with 15 and 31, which are present, so a
	// match on low bits alone would give a wrong number.
	for (uint64_t absent : {uint64_t{2}, uint64_t{17}, uint64_t{47}, ~uint64_t{0}}) {
		EXPECT_EQ(keys.number(absent), std::nullopt);
	}
	// 32 is already the hash of node 2, so the list now holds it twice.
	hashes.push_back(32);
	EXPECT_TRUE(NodeKeys(hashes).collided());
	EXPECT_EQ(NodeKeys({}).number(0), std::nullopt);
}

// Only a short run goes on the caller's thread, where no interrupt reaches it: one over a kept
// graph whose work is linear, never a build, an all-pairs search or an iteration.
TEST(GraphBounds, OnlyLinearRunsOnAKeptGraphGoAtOnce) {
	const Sample s = large_sample(3, 2'000, 4);
	Pool pool(1);
	// The graph is held by a shared pointer because many requests below refer to the same one.
	auto kept = std::make_shared<const Graph>(s.n, s.edges, Shape{true, false, Aggregator::None}, pool);
	// These requests are only asked about and never run, so they need no edges.
	auto request = [&](const char *algorithm, std::vector<std::string> texts, bool on_kept) {
		Request r = bare(algorithm, s.n, std::move(texts));
		if (on_kept) {
			r.graph = kept;
		}
		return r;
	};
	const std::string from = option_text("param_from_", "x");
	EXPECT_TRUE(runs_at_once(request("weakly_connected_component", {}, true)));
	EXPECT_FALSE(runs_at_once(request("weakly_connected_component", {}, false)));
	Request one = request("distance", {from}, true);
	// The repeated 7 is a single source, and a search from one source is short enough. Adding 8
	// makes two sources and turns the answer around, as does leaving out the set.
	one.sets[static_cast<int>(NodeSet::From)] = {7, 7};
	EXPECT_TRUE(runs_at_once(one));
	one.sets[static_cast<int>(NodeSet::From)].push_back(8);
	EXPECT_FALSE(runs_at_once(one));
	EXPECT_FALSE(runs_at_once(request("distance", {}, true)));
	EXPECT_FALSE(runs_at_once(request("pagerank", {}, true)));
	// The table's flag is what decides, for every entry.
	for (const Algorithm &a : algorithms()) {
		EXPECT_EQ(runs_at_once(request(a.name, {}, true)), a.linear) << a.name;
	}
}

// Each entry computes through its own kernel or count: a run of every one gives rows in the
// entry's columns, each column as long as the rows.
TEST(GraphTable, EveryEntryRunsThroughItsOwnComputation) {
	const Sample s = sample(5, true);
	for (const Algorithm &a : algorithms()) {
		// Both sides are booleans, so this demands that exactly one of kernel and count is set.
		EXPECT_NE(a.kernel == nullptr, a.count == nullptr) << a.name;
		// Compares addresses: the lookup must return the table's own entry, which also requires
		// that no earlier entry carries the same name.
		EXPECT_EQ(find_algorithm(a.name), &a);
		const Result r = run_on(a.name, s, true, true);
		ASSERT_EQ(r.columns.size(), a.columns.size()) << a.name;
		EXPECT_GT(r.rows, 0u) << a.name;
		size_t nodes = 0, integers = 0, reals = 0, truths = 0;
		for (const ResultColumn &c : a.columns) {
			(c.column == Column::Node      ? nodes
			 : c.column == Column::Integer ? integers
			 : c.column == Column::Float   ? reals
			                               : truths)++;
		}
		for (size_t i = 0; i < nodes; ++i) {
			EXPECT_EQ(r.nodes[i].size(), r.rows) << a.name;
		}
		// The tally only says whether the entry has a column of this kind. Where it has none, the
		// vector must stay empty.
		EXPECT_EQ(r.integers.size(), integers ? r.rows : 0) << a.name;
		EXPECT_EQ(r.reals.size(), reals ? r.rows : 0) << a.name;
		EXPECT_EQ(r.truths.size(), truths ? r.rows : 0) << a.name;
	}
}

} // namespace
