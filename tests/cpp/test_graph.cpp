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

#include "vesk/common/error.hpp"
#include "vesk/graph/run.hpp"

using namespace vesk::graph;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

struct Sample {
	uint32_t n;
	std::vector<Edge> edges;
};

Sample sample(unsigned seed, bool weighted) {
	std::mt19937 rng(seed);
	Sample s;
	s.n = 8 + rng() % 10;
	const unsigned m = s.n + rng() % (2 * s.n);
	for (unsigned i = 0; i < m; ++i) {
		Edge e{static_cast<uint32_t>(rng() % s.n), static_cast<uint32_t>(rng() % s.n), 1.0};
		if (weighted) {
			e.w = 0.5 + (rng() % 100) / 20.0;
		}
		s.edges.push_back(e);
	}
	return s;
}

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
		d[e.a][e.b] = std::min(d[e.a][e.b], w);
		if (!directed) {
			d[e.b][e.a] = std::min(d[e.b][e.a], w);
		}
	}
	for (uint32_t k = 0; k < s.n; ++k) {
		for (uint32_t i = 0; i < s.n; ++i) {
			for (uint32_t j = 0; j < s.n; ++j) {
				d[i][j] = std::min(d[i][j], d[i][k] + d[k][j]);
			}
		}
	}
	return d;
}

std::vector<std::vector<bool>> simple_adjacency(const Sample &s) {
	std::vector<std::vector<bool>> a(s.n, std::vector<bool>(s.n, false));
	for (const Edge &e : s.edges) {
		if (e.a != e.b) {
			a[e.a][e.b] = a[e.b][e.a] = true;
		}
	}
	return a;
}

class Seeds : public ::testing::TestWithParam<unsigned> {};

TEST_P(Seeds, DistancesAndReachabilityEqualFloydWarshall) {
	for (bool directed : {true, false}) {
		for (bool weighted : {true, false}) {
			const Sample s = sample(GetParam(), weighted);
			const auto d = floyd(s, directed, weighted);
			std::map<std::pair<uint32_t, uint32_t>, double> got;
			const Result r = run_on("distance", s, directed, weighted);
			for (size_t i = 0; i < r.rows; ++i) {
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
					++finite;
					ASSERT_EQ(got.count(std::make_pair(u, v)), 1u) << u << " " << v;
					EXPECT_NEAR(got[std::make_pair(u, v)], d[u][v], 1e-9);
					// reachable leaves out (u, u), as descendants does
					pairs += u != v;
					EXPECT_EQ(reach.count({u, v}), u != v ? 1u : 0u);
				}
			}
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
	for (bool directed : {true, false}) {
		EXPECT_EQ(run_on("num_triangles", s, directed, false).integers, std::vector<int64_t>{total});
		EXPECT_EQ(run_on("triangle_count", s, directed, false).integers, per);
		EXPECT_EQ(run_on("unique_triangle", s, directed, false).rows, static_cast<size_t>(total));
		EXPECT_EQ(run_on("triangle", s, directed, false).rows, static_cast<size_t>(6 * total));
	}
}

TEST_P(Seeds, ComponentsEqualUnionFind) {
	const Sample s = sample(GetParam(), false);
	std::vector<uint32_t> parent(s.n);
	std::iota(parent.begin(), parent.end(), 0u);
	auto find = [&](uint32_t v) {
		while (parent[v] != v) {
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
		arc[e.a][e.b] = e.a != e.b;
	}
	std::vector<std::vector<double>> sigma(s.n, std::vector<double>(s.n, 0));
	for (uint32_t u = 0; u < s.n; ++u) {
		std::vector<uint32_t> order(s.n);
		std::iota(order.begin(), order.end(), 0u);
		std::sort(order.begin(), order.end(), [&](uint32_t x, uint32_t y) { return d[u][x] < d[u][y]; });
		sigma[u][u] = 1;
		for (uint32_t v : order) {
			for (uint32_t w = 0; w < s.n; ++w) {
				if (arc[w][v] && d[u][w] + 1 == d[u][v] && d[u][v] != kInf) {
					sigma[u][v] += sigma[u][w];
				}
			}
		}
	}
	const double scale = 1.0 / ((s.n - 1.0) * (s.n - 2.0));
	const Result r = run_on("betweenness_centrality", s, true, false, 0, {option_text("param_num_pivots", "1000")});
	for (uint32_t v = 0; v < s.n; ++v) {
		double want = 0;
		for (uint32_t a = 0; a < s.n; ++a) {
			for (uint32_t b = 0; b < s.n; ++b) {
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
	const auto d = floyd(s, false, false);
	int64_t want = 0;
	for (const auto &row : d) {
		for (double x : row) {
			if (x != kInf) {
				want = std::max(want, static_cast<int64_t>(x));
			}
		}
	}
	EXPECT_EQ(run_on("min_bound", s, true, false).integers, std::vector<int64_t>{want});
	EXPECT_EQ(run_on("max_bound", s, true, false).integers, std::vector<int64_t>{want});
}

TEST_P(Seeds, OneThreadAndEightGiveTheSameRows) {
	const Sample s = sample(GetParam(), true);
	for (const char *algorithm : {"pagerank", "betweenness_centrality", "distance", "jaccard_similarity", "louvain"}) {
		const Result one = run_on(algorithm, s, true, true, 1), many = run_on(algorithm, s, true, true, 8);
		EXPECT_EQ(one.nodes[0], many.nodes[0]) << algorithm;
		EXPECT_EQ(one.nodes[1], many.nodes[1]) << algorithm;
		EXPECT_EQ(one.integers, many.integers) << algorithm;
		ASSERT_EQ(one.reals.size(), many.reals.size()) << algorithm;
		for (size_t i = 0; i < one.reals.size(); ++i) {
			EXPECT_NEAR(one.reals[i], many.reals[i], 1e-12) << algorithm;
		}
	}
}

INSTANTIATE_TEST_SUITE_P(Graph, Seeds, ::testing::Range(1u, 9u));

TEST(GraphBounds, RowsPastTheBoundAreRefusedNamingIt) {
	Sample s{30, {}};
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
	Sample s{3, {{0, 1, 1}, {0, 1, 1}, {1, 7, 1}}};
	EXPECT_EQ(run_on("num_edges", s, true, false).integers, std::vector<int64_t>{2});
	EXPECT_EQ(run_on("outdegree", s, true, false).integers, (std::vector<int64_t>{2, 0, 0}));
	Request r;
	r.algorithm = find_algorithm("num_edges");
	r.options = read_options(*r.algorithm, std::vector<std::string>{option_text("aggregator", "sum")});
	r.nodes = s.n;
	r.edges = s.edges;
	EXPECT_EQ(run(std::move(r), nullptr).integers, std::vector<int64_t>{1});
}

} // namespace
