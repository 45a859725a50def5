// Degrees and neighbours; the counts of nodes and edges need no graph, so run() answers them. A
// degree counts arcs, so a merged edge once and each edge of a multigraph apart; an undirected
// loop counts twice, as it adds two ends to its node.
#include "vesk/graph/kernels.hpp"

#include <string_view>

namespace vesk::graph {

namespace {

// An undirected out() row holds a loop once, so its count or weight is added again to make two; in
// and out are ignored there, since each edge is already in the rows of both its ends. A directed
// loop reaches two by sitting once in out() and once in in().
template <class Value>
std::vector<Value> degrees_by(Context &c, bool in, bool out, bool weighted) {
	const Graph &g = c.g;
	std::vector<Value> d(g.nodes(), 0);
	auto add = [&](const Rows &r) {
		for (uint32_t v = 0; v < g.nodes(); ++v) {
			c.poll();
			Value sum = 0;
			for (uint64_t i = r.begin(v); i < r.end(v); ++i) {
				sum += weighted ? static_cast<Value>(r.weights[i]) : Value(1);
			}
			d[v] += sum;
		}
	};
	if (!g.directed()) {
		add(g.out());
		for (uint32_t v = 0; v < g.nodes(); ++v) {
			d[v] += weighted ? static_cast<Value>(g.loop_weight()[v]) : static_cast<Value>(g.loops()[v]);
		}
		return d;
	}
	if (out) {
		add(g.out());
	}
	if (in) {
		add(g.in());
	}
	return d;
}

} // namespace

void degrees(Context &c) {
	const std::string_view name = c.algorithm.name;
	const Graph &g = c.g;
	const bool in = name != "outdegree" && name != "weighted_outdegree";
	const bool out = name != "indegree" && name != "weighted_indegree";
	if (name.rfind("weighted_", 0) == 0) {
		per_node_rows(c, degrees_by<double>(c, in, out, true));
		return;
	}
	auto d = degrees_by<int64_t>(c, in, out, false);
	if (name == "degree_centrality") {
		// Starting at 1.0 lets a lone node score 1 without dividing by n - 1 = 0. Otherwise the
		// degree is scaled: 3 arcs among 5 nodes give 0.75, and loops or parallel arcs can push it
		// past 1.
		std::vector<double> centrality(g.nodes(), 1.0);
		if (g.nodes() > 1) {
			const double scale = 1.0 / static_cast<double>(g.nodes() - 1);
			for (uint32_t v = 0; v < g.nodes(); ++v) {
				centrality[v] = static_cast<double>(d[v]) * scale;
			}
		}
		per_node_rows(c, centrality);
		return;
	}
	per_node_rows(c, d);
}

void neighbours(Context &c) {
	const std::string_view name = c.algorithm.name;
	const Graph &g = c.g;
	const Set &of = c.set(NodeSet::Of);
	const bool with_out = name != "inneighbor", with_in = name != "outneighbor" && g.directed();
	for (uint32_t v = 0; v < g.nodes(); ++v) {
		c.poll();
		if (!of.holds(v)) {
			continue;
		}
		auto a = with_out ? g.out().of(v) : std::span<const uint32_t>();
		auto b = with_in ? g.in().of(v) : std::span<const uint32_t>();
		// Both flags are false for inneighbor on an undirected graph, whose out rows already list
		// every neighbour.
		if (name == "inneighbor" && !g.directed()) {
			a = g.out().of(v);
		}
		size_t i = 0, j = 0, kept = 0;
		uint32_t last = UINT32_MAX;
		// Merges two ascending rows, so equal ends meet and comparing with the last one drops
		// repeats: {2, 2, 5} and {2, 7} give 2, 5, 7. UINT32_MAX is no node's number, and a loop
		// lists v itself.
		while (i < a.size() || j < b.size()) {
			uint32_t x = j >= b.size() || (i < a.size() && a[i] <= b[j]) ? a[i++] : b[j++];
			if (x != last) {
				c.out.nodes[0].push_back(v);
				c.out.nodes[1].push_back(x);
				++kept;
			}
			last = x;
		}
		c.out.rows += kept;
		c.take_rows(kept, "restrict it with of");
	}
}

} // namespace vesk::graph
