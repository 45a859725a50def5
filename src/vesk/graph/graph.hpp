#pragma once
// The graph one run of the operator works on: nodes 0 .. n-1, its edges after parallel ones are
// merged (or kept, for a multigraph), and its arcs in compressed rows both ways.
#include <cstdint>
#include <span>
#include <vector>

#include "vesk/graph/algorithms.hpp"

namespace vesk::graph {

class Pool;

struct Edge {
	uint32_t a = 0, b = 0;
	double w = 1;
};

// Arcs by node: node v's arcs are [offsets[v], offsets[v + 1]), ordered by the node at their other
// end and then by weight, so parallel arcs are adjacent with the lightest first.
struct Rows {
	std::vector<uint64_t> offsets;
	std::vector<uint32_t> ends;
	std::vector<double> weights;

	uint64_t begin(uint32_t v) const {
		return offsets[v];
	}
	uint64_t end(uint32_t v) const {
		return offsets[v + 1];
	}
	uint64_t count(uint32_t v) const {
		return offsets[v + 1] - offsets[v];
	}
	std::span<const uint32_t> of(uint32_t v) const {
		return {ends.data() + offsets[v], ends.data() + offsets[v + 1]};
	}
};

struct Shape {
	bool directed = false;
	bool weighted = false;
	Aggregator aggregator = Aggregator::None;
};

class Graph {
public:
	// Edges of an undirected graph are taken as unordered pairs. An unweighted graph weighs every
	// edge 1, and one merged from parallel edges too.
	Graph(uint32_t nodes, std::vector<Edge> edges, Shape shape, Pool &pool);

	uint32_t nodes() const {
		return n_;
	}
	const Shape &shape() const {
		return shape_;
	}
	bool directed() const {
		return shape_.directed;
	}
	// The edges, ordered by (a, b, w); undirected ones with a <= b.
	const std::vector<Edge> &edges() const {
		return edges_;
	}
	// Out-arcs; undirected, every edge both ways (a self-loop once).
	const Rows &out() const {
		return out_;
	}
	// In-arcs; undirected, the out-arcs.
	const Rows &in() const {
		return shape_.directed ? in_ : out_;
	}
	// Self-loops at each node, and their weight: a loop adds two to an undirected degree.
	const std::vector<uint32_t> &loops() const {
		return loops_;
	}
	const std::vector<double> &loop_weight() const {
		return loop_weight_;
	}

private:
	uint32_t n_ = 0;
	Shape shape_;
	std::vector<Edge> edges_;
	Rows out_, in_;
	std::vector<uint32_t> loops_;
	std::vector<double> loop_weight_;
};

// The undirected simple view: each node's distinct neighbours, itself excluded, ascending, and
// whether it has a loop.
struct SimpleView {
	Rows rows; // weights unused
	std::vector<uint8_t> loop;
};
SimpleView simple_view(const Graph &g, Pool &pool);

// The undirected weighted view the community methods read: each pair's weights summed over its
// edges either way, its arcs both ways, and each node's loop weight apart.
struct WeightedView {
	Rows rows;
	std::vector<double> loop;
};
WeightedView weighted_view(const Graph &g, const Pool &pool);

} // namespace vesk::graph
