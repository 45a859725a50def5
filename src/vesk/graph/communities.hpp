#pragma once
// The undirected weighted graph the community methods move nodes on, and its aggregation: a
// symmetric matrix A kept as rows of its off-diagonal entries and a diagonal, where a loop of
// weight w gives A_vv = 2w, so a node's strength is its row's sum.
#include <cstdint>
#include <vector>

#include "vesk/graph/graph.hpp"

namespace vesk::graph {

class Pool;

struct LevelGraph {
	Rows rows;                // off-diagonal entries, ascending by node
	std::vector<double> self; // A_vv
	std::vector<double> strength;
	double total = 0; // the sum of all entries: twice the edges' weight

	uint32_t nodes() const {
		return static_cast<uint32_t>(self.size());
	}
};

LevelGraph level_graph(const Graph &g, const Pool &pool);
// The graph of the communities of `membership` (0 .. count-1): entries summed between them.
LevelGraph aggregate(const LevelGraph &g, const std::vector<uint32_t> &membership, uint32_t count, const Pool &pool);
// Renumbers membership 0, 1, ... by first member; returns the count.
uint32_t renumber(std::vector<uint32_t> &membership);

} // namespace vesk::graph
