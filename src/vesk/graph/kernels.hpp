#pragma once
// What the algorithm families share while one run computes (run.cpp dispatches to them).
#include <atomic>
#include <string>
#include <vector>

#include "vesk/graph/pool.hpp"
#include "vesk/graph/run.hpp"

namespace vesk::graph {

// A node set of the request: whether it was given, and membership by node.
struct Set {
	bool given = false;
	std::vector<uint8_t> member;
	std::vector<uint32_t> nodes; // ascending

	bool holds(uint32_t v) const {
		return !given || member[v];
	}
};

// Asks the pool whether to stop once every few thousand steps: a step is a node or an arc visited,
// so a check comes every few microseconds of work at most. One per thread.
class Poll {
public:
	explicit Poll(const Pool &pool) : pool_(pool) {
	}
	void operator()() {
		if ((++steps_ & 0xFFF) == 0) {
			pool_.check_stop();
		}
	}

private:
	const Pool &pool_;
	uint32_t steps_ = 0;
};

struct Context {
	const Graph &g;
	const Algorithm &algorithm;
	const Options &options;
	const Limits &limits;
	Pool &pool;
	const Set (&sets)[kNodeSets];
	Result &out;
	Diagnostics *diagnostics;
	std::atomic<size_t> rows_taken{0};
	double iteration_work = 0; // what spend() counted
	Poll poll{pool};           // for the run's serial work, on the calling thread

	const Set &set(NodeSet s) const {
		return sets[static_cast<int>(s)];
	}
	// A message beginning "vesk_graph: <algorithm> ..." that names the edge concept.
	std::string message(const std::string &what) const;
	[[noreturn]] void fail(const std::string &what) const;
	// Reserves `n` rows against the bound; past it fails, suggesting `narrowing`.
	void take_rows(size_t n, const char *narrowing);
	// Negative weights refused where the algorithm reads weights as lengths.
	void require_nonnegative_weights() const;
	// Counts one iteration's or sweep's work (nodes and arcs it visits) before it runs; past
	// limits.max_iteration_work fails, naming the parameter `lower` that bounds the iterations.
	void spend(double work, const char *lower);

	// Appends rows: node columns from 0 up, then the value.
	void node_value(uint32_t v, int64_t i);
	void node_value(uint32_t v, double x);
	void single(int64_t i);
	void single(double x);
	void single_truth(bool t);
};

// Per-node rows in node order, for the nodes `of` keeps, of a value per node.
template <class Value>
void per_node_rows(Context &c, const std::vector<Value> &values) {
	const Set &of = c.set(NodeSet::Of);
	for (uint32_t v = 0; v < c.g.nodes(); ++v) {
		if (of.holds(v)) {
			c.node_value(v, values[v]);
		}
	}
}

// The families, each answering the algorithms of its file.
void degrees(Context &c);           // degrees.cpp
void neighbours(Context &c);        // degrees.cpp
void pagerank(Context &c);          // centrality.cpp
void eigenvector(Context &c);       // centrality.cpp
void betweenness(Context &c);       // betweenness.cpp
void reachability(Context &c);      // traversal.cpp: reachable, distance
void components(Context &c);        // traversal.cpp: components, is_connected, is_acyclic
void diameter(Context &c);          // diameter.cpp: min_bound, max_bound
void triangles(Context &c);         // triangles.cpp: the triangle family and clustering
void similarities(Context &c);      // similarity.cpp: the four scores and common_neighbor
void louvain(Context &c);           // community.cpp
void leiden(Context &c);            // community.cpp
void label_propagation(Context &c); // community.cpp
void infomap(Context &c);           // infomap.cpp

// The community labels relabelled 0, 1, ... by their first node, then written per node.
void community_rows(Context &c, const std::vector<uint32_t> &community);

// A small seeded generator: the same seed gives the same numbers on every machine.
class Random {
public:
	explicit Random(uint64_t seed) : state_(seed) {
	}
	uint64_t next();
	// Uniform in [0, bound).
	uint64_t below(uint64_t bound);
	double unit(); // [0, 1)
	template <class T>
	void shuffle(std::vector<T> &v) {
		for (size_t i = v.size(); i > 1; --i) {
			std::swap(v[i - 1], v[below(i)]);
		}
	}

private:
	uint64_t state_;
};

// The nodes of each pair for the pair algorithms: which first nodes (node_u) to run from and which
// second ones (node_v) to keep, from full, from_, to and between.
struct PairScope {
	std::vector<uint32_t> sources; // ascending
	std::vector<uint8_t> targets;  // by node
	bool all_pairs = false;        // full: every ordered pair of its members, none shared needed
};
PairScope pair_scope(const Context &c);

} // namespace vesk::graph
