// Triangles of the undirected simple view (directions, parallel edges and loops left out): counted
// by intersecting each node's neighbours ranked above it by degree, so each triangle is met once;
// listed in ascending node order.
#include "vesk/graph/kernels.hpp"

#include <string_view>

namespace vesk::graph {

namespace {

// Calls f(x) for each x in both sorted ranges.
template <class F>
void intersect(std::span<const uint32_t> a, std::span<const uint32_t> b, F &&f) {
	// Both ranges must ascend without repeats. The cursor at the smaller value moves on, so one
	// pass over the two is enough, and on a match both move, which reports a shared value once.
	size_t i = 0, j = 0;
	while (i < a.size() && j < b.size()) {
		if (a[i] < b[j]) {
			++i;
		} else if (b[j] < a[i]) {
			++j;
		} else {
			f(a[i]);
			++i;
			++j;
		}
	}
}

// Counts at each node the triangles it is a corner of. Edges are kept only from the lower to the
// higher rank, so a triangle is found just from its lowest corner v, with w the middle and x the
// top one, and all three are credited there. With equal degrees, triangle 0, 1, 2 is met at v=0,
// w=1, x=2.
std::vector<int64_t> per_node_triangles(const SimpleView &view, Pool &pool) {
	const Rows &s = view.rows;
	const uint32_t n = static_cast<uint32_t>(s.offsets.size() - 1);
	// The node number breaks ties of degree. Without it, neither of two neighbours of equal degree
	// would rank above the other, and their triangles would be lost.
	auto above = [&](uint32_t v, uint32_t w) { return s.count(w) > s.count(v) || (s.count(w) == s.count(v) && w > v); };
	// Each node's neighbours ranked above it, ascending by node.
	Rows fwd;
	fwd.offsets.assign(static_cast<size_t>(n) + 1, 0);
	for (uint32_t v = 0; v < n; ++v) {
		uint64_t k = 0;
		for (uint32_t w : s.of(v)) {
			k += above(v, w);
		}
		fwd.offsets[v + 1] = fwd.offsets[v] + k;
	}
	fwd.ends.resize(fwd.offsets[n]);
	for (uint32_t v = 0; v < n; ++v) {
		uint64_t at = fwd.offsets[v];
		for (uint32_t w : s.of(v)) {
			if (above(v, w)) {
				fwd.ends[at++] = w;
			}
		}
	}
	// One array per thread, since a triangle also credits w and x, which may lie in another
	// thread's range. A thread that got no work leaves its array empty, and the sum below goes by
	// the array's own size.
	std::vector<std::vector<int64_t>> parts(pool.threads());
	pool.run(n, 256, [&](size_t b, size_t e, unsigned t) {
		auto &count = parts[t];
		if (count.empty()) {
			count.assign(n, 0);
		}
		Poll poll(pool);
		for (size_t v = b; v < e; ++v) {
			poll();
			for (uint32_t w : fwd.of(static_cast<uint32_t>(v))) {
				intersect(fwd.of(static_cast<uint32_t>(v)), fwd.of(w), [&](uint32_t x) {
					++count[v];
					++count[w];
					++count[x];
				});
			}
		}
	});
	std::vector<int64_t> total(n, 0);
	for (const auto &p : parts) {
		for (size_t v = 0; v < p.size(); ++v) {
			total[v] += p[v];
		}
	}
	return total;
}

} // namespace

void triangles(Context &c) {
	const std::string_view name = c.algorithm.name;
	const SimpleView view = simple_view(c.g, c.pool);
	const Rows &s = view.rows;
	const uint32_t n = c.g.nodes();
	if (name == "triangle" || name == "unique_triangle") {
		const Set &full = c.set(NodeSet::Full);
		const bool all_orders = name == "triangle";
		for (uint32_t v = 0; v < n; ++v) {
			c.poll();
			if (!full.holds(v)) {
				continue;
			}
			auto nv = s.of(v);
			for (uint32_t w : nv) {
				if (w <= v || !full.holds(w)) {
					continue;
				}
				// With v < w < x each triangle comes up once, and its rows leave in ascending
				// order.
				intersect(nv, s.of(w), [&](uint32_t x) {
					if (x <= w || !full.holds(x)) {
						return;
					}
					const uint32_t t[3] = {v, w, x};
					static constexpr int kOrders[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2},
					                                      {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
					const int orders = all_orders ? 6 : 1;
					// The rows are claimed before they are pushed, so that the bound on rows acts
					// ahead of the growth.
					c.take_rows(static_cast<size_t>(orders), "restrict it with full");
					for (int o = 0; o < orders; ++o) {
						for (int k = 0; k < 3; ++k) {
							c.out.nodes[k].push_back(t[kOrders[o][k]]);
						}
					}
					c.out.rows += static_cast<size_t>(orders);
				});
			}
		}
		return;
	}
	const auto t = per_node_triangles(view, c.pool);
	if (name == "num_triangles") {
		int64_t sum = 0;
		for (int64_t x : t) {
			sum += x;
		}
		// Each triangle was counted at its three corners.
		c.single(sum / 3);
		return;
	}
	if (name == "triangle_count") {
		per_node_rows(c, t);
		return;
	}
	std::vector<double> coefficient(n, 0);
	for (uint32_t v = 0; v < n; ++v) {
		const double d = static_cast<double>(s.count(v));
		if (d >= 2) {
			// Triangles over the d(d-1)/2 pairs of neighbours: 3 neighbours and 1 triangle give
			// 2/(3*2) = 1/3. Under two neighbours there is no pair, and the coefficient stays 0.
			coefficient[v] = 2.0 * static_cast<double>(t[v]) / (d * (d - 1));
		}
	}
	if (name == "local_clustering_coefficient") {
		per_node_rows(c, coefficient);
		return;
	}
	double sum = 0;
	for (double x : coefficient) {
		sum += x;
	}
	// The mean is over all nodes, those with fewer than two neighbours counting as 0.
	c.single(n ? sum / n : 0.0);
}

} // namespace vesk::graph
