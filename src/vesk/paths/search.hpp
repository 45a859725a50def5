#pragma once
// The search behind vesk_rpq_walk: a labelled graph held per label in compressed rows, walked
// together with a pattern's automaton from each start, in parallel over the starts.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/paths/pattern.hpp"

namespace vesk::paths {

enum class Selector { Any, AnyShortest, AllShortest, Reachable, AnyK, ShortestK, ShortestKGroups };
enum class Restrictor { Walk, Trail, Simple, Acyclic };

std::optional<Selector> parse_selector(std::string_view name);
std::optional<Restrictor> parse_restrictor(std::string_view name);
const char *selector_name(Selector s);
const char *restrictor_name(Restrictor r);
// ANY_K, SHORTEST_K and SHORTEST_K_GROUPS read k; the others ignore it.
bool takes_k(Selector s);

struct Edge {
	int64_t from = 0;
	int64_t to = 0;
	int label = 0; // an index into the automaton's labels
};

// Nodes are the ends of the edges and the starts, renumbered densely in ascending order of their
// ids. Each node's arcs, forward and reverse, lie together in ascending order of label and then of
// the node at their other end, a repeated edge once: memory follows the edges, never the labels.
class Graph {
public:
	Graph(std::vector<Edge> edges, size_t labels, const std::vector<int64_t> &extra_nodes);
	size_t nodes() const {
		return ids_.size();
	}
	int64_t id(uint32_t node) const {
		return ids_[node];
	}
	std::optional<uint32_t> find(int64_t id) const;
	size_t labels() const {
		return labels_;
	}
	struct Arcs {
		std::vector<uint32_t> offsets; // nodes + 1: node v's arcs are [offsets[v], offsets[v + 1])
		std::vector<uint32_t> ends;    // the node at the arc's other end
		std::vector<int> labels;
	};
	const Arcs &forward() const {
		return fwd_;
	}
	const Arcs &reverse() const {
		return rev_;
	}

private:
	std::vector<int64_t> ids_;
	size_t labels_ = 0;
	Arcs fwd_, rev_;
};

// One path of a search's result, read out of PathRows.
struct PathRow {
	int64_t src = 0;
	int64_t dst = 0;
	int64_t length = 0;
	std::span<const int64_t> nodes; // empty when details were not asked for, or for REACHABLE
	std::span<const int> labels;
	int64_t group = 0; // SHORTEST_K_GROUPS only (from 1)
	int64_t rank = 0;
};

// A search's rows column by column: a million reachable pairs are a few arrays, not a million
// objects. With details, row i's nodes end at node_end[i] in `nodes`, its labels likewise.
struct PathRows {
	bool detailed = false; // node_end, label_end, nodes and labels are filled
	bool grouped = false;  // group and rank are filled
	std::vector<int64_t> src, dst, length;
	std::vector<size_t> node_end, label_end;
	std::vector<int64_t> nodes;
	std::vector<int> labels;
	std::vector<int64_t> group, rank;

	size_t size() const {
		return src.size();
	}
	PathRow operator[](size_t i) const;
	// Rows [begin, end) of another result with the same flags, after these.
	void append(const PathRows &from, size_t begin, size_t end);
};

// Fixed bounds on the work and memory of one call; past them the search fails naming the bound.
struct Limits {
	size_t max_paths = 2'000'000;      // paths kept, over all starts
	size_t max_elements = 50'000'000;  // nodes and labels of the paths kept, over all starts
	size_t max_visits = 1'000'000'000; // product states visited and backtracking steps, over all starts
	size_t max_steps = 10'000'000;     // backtracking steps, path-tree entries, product states, per start
	size_t max_product = 100'000'000;  // graph nodes times automaton states, marked per thread
};

// What searches kept and visited, against the bounds of Limits that hold over a whole call.
struct Spent {
	size_t paths = 0, elements = 0, visits = 0;
};

struct SearchRequest {
	Selector selector = Selector::AnyShortest;
	long k = 0;
	Restrictor restrictor = Restrictor::Walk;
	bool details = true;
	Limits limits;
	Spent spent;          // by the call's searches before this one
	unsigned threads = 0; // 0: the machine's cores; never more than those
};

// What the search threads leave: each thread's rows, and the slices of them that make up the
// result in order of start, so the rows are copied once, where they are finally wanted.
struct SearchResult {
	struct Slice {
		unsigned part = 0;
		size_t begin = 0, end = 0;
	};
	std::vector<PathRows> parts;
	std::vector<Slice> slices;
	Spent spent; // by the call up to and with this search

	size_t size() const;
	PathRows joined() const;
};

// Rows in (src, dst, rank) order; starts that are no node of the graph have no path. Throws
// EngineError past a limit.
SearchResult search(const Graph &graph, const Automaton &automaton, const std::vector<int64_t> &starts,
                    const SearchRequest &request);

} // namespace vesk::paths
