// Reachability and distances by a search from each first node, the sources shared among the
// threads; components, connectedness and cycles over the edges.
#include "vesk/common/union_find.hpp"
#include "vesk/graph/dijkstra.hpp"
#include "vesk/graph/kernels.hpp"

#include <memory>
#include <numeric>
#include <span>
#include <string_view>

namespace vesk::graph {

namespace {

struct Found {
	std::vector<uint32_t> nodes;
	std::vector<double> lengths;
};

struct SearchState {
	std::vector<double> dist;
	std::vector<uint8_t> seen;
	std::vector<uint32_t> queue; // a breadth-first search's, sized once
	std::vector<uint32_t> order; // Dijkstra's

	explicit SearchState(uint32_t n) : dist(n, 0), seen(n, 0), queue(n) {
	}
};

// The nodes reached from s in the order they are settled, with their distances.
std::span<const uint32_t> search(const Graph &g, bool weighted, uint32_t s, SearchState &st, Poll &poll) {
	const Rows &out = g.out();
	st.seen[s] = 1;
	st.dist[s] = 0;
	if (!weighted) {
		// Plain pointers: the byte stores to `seen` would otherwise make every field reload.
		uint8_t *seen = st.seen.data();
		double *dist = st.dist.data();
		uint32_t *queue = st.queue.data();
		const uint64_t *offsets = out.offsets.data();
		const uint32_t *ends = out.ends.data();
		size_t tail = 0;
		queue[tail++] = s;
		for (size_t head = 0; head < tail; ++head) {
			poll();
			const uint32_t v = queue[head];
			const double next = dist[v] + 1;
			for (uint64_t i = offsets[v], end = offsets[v + 1]; i < end; ++i) {
				const uint32_t w = ends[i];
				if (!seen[w]) {
					seen[w] = 1;
					dist[w] = next;
					queue[tail++] = w;
				}
			}
		}
		return {queue, tail};
	}
	st.order.clear();
	settle_by_distance(
	    s, st.dist, st.seen, st.order, poll,
	    [&](uint32_t v, auto &&f) {
		    for (uint64_t i = out.begin(v); i < out.end(v); ++i) {
			    f(out.ends[i], out.weights[i]);
		    }
	    },
	    [](uint32_t, uint32_t) {}, [](uint32_t, uint32_t) {});
	return st.order;
}

} // namespace

void reachability(Context &c) {
	const Graph &g = c.g;
	const bool with_length = std::string_view(c.algorithm.name) == "distance";
	const bool weighted = with_length && c.options.weighted;
	if (weighted) {
		c.require_nonnegative_weights();
	}
	const PairScope scope = pair_scope(c);
	std::vector<Found> found(scope.sources.size());
	std::vector<std::unique_ptr<SearchState>> states(c.pool.threads());
	c.pool.run(scope.sources.size(), 16, [&](size_t b, size_t e, unsigned t) {
		if (!states[t]) {
			states[t] = std::make_unique<SearchState>(g.nodes());
		}
		SearchState &st = *states[t];
		Poll poll(c.pool);
		for (size_t i = b; i < e; ++i) {
			const uint32_t s = scope.sources[i];
			Found &f = found[i];
			for (uint32_t v : search(g, weighted, s, st, poll)) {
				if (scope.targets[v] && (with_length || v != s)) {
					f.nodes.push_back(v);
					if (with_length) {
						f.lengths.push_back(st.dist[v]);
					}
				}
				st.seen[v] = 0;
			}
			c.take_rows(f.nodes.size(), "restrict it with from_, to or between");
		}
	});
	for (size_t i = 0; i < found.size(); ++i) {
		const Found &f = found[i];
		c.out.nodes[0].insert(c.out.nodes[0].end(), f.nodes.size(), scope.sources[i]);
		c.out.nodes[1].insert(c.out.nodes[1].end(), f.nodes.begin(), f.nodes.end());
		c.out.reals.insert(c.out.reals.end(), f.lengths.begin(), f.lengths.end());
		c.out.rows += f.nodes.size();
	}
}

void components(Context &c) {
	const Graph &g = c.g;
	const std::string_view name = c.algorithm.name;
	const uint32_t n = g.nodes();
	if (name == "is_acyclic") {
		if (g.directed()) {
			// Kahn's order: a node whose in-arcs are all taken leaves; a cycle never does.
			std::vector<uint64_t> waiting(n);
			std::vector<uint32_t> ready;
			for (uint32_t v = 0; v < n; ++v) {
				waiting[v] = g.in().count(v);
				if (waiting[v] == 0) {
					ready.push_back(v);
				}
			}
			size_t left = 0;
			while (!ready.empty()) {
				c.poll();
				uint32_t v = ready.back();
				ready.pop_back();
				++left;
				for (uint32_t w : g.out().of(v)) {
					if (--waiting[w] == 0) {
						ready.push_back(w);
					}
				}
			}
			c.single_truth(left == n);
			return;
		}
		UnionFind<uint32_t> uf(n);
		bool forest = true;
		for (const auto &e : g.edges()) {
			c.poll();
			forest = uf.unite(e.a, e.b) && forest;
		}
		c.single_truth(forest);
		return;
	}
	UnionFind<uint32_t> uf(n);
	for (const auto &e : g.edges()) {
		c.poll();
		uf.unite(e.a, e.b);
	}
	// The smaller node is each root, so a component's root is its first node.
	std::vector<int64_t> label(n, -1);
	int64_t next = 0;
	for (uint32_t v = 0; v < n; ++v) {
		uint32_t r = uf.find(v);
		if (label[r] < 0) {
			label[r] = next++;
		}
		label[v] = label[r];
	}
	if (name == "is_connected") {
		c.single_truth(next <= 1);
		return;
	}
	per_node_rows(c, label);
}

} // namespace vesk::graph
