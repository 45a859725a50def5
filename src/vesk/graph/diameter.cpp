// The hop diameter of the undirected view, the largest over its components, between a lower and
// an upper bound. Each component keeps every node's bounds on its eccentricity and searches from
// nodes chosen to close them (largest upper bound, then smallest lower bound, in turn) until the
// largest lower and upper bounds meet; past the exact size a few such sweeps give the bounds.
#include "vesk/graph/kernels.hpp"

#include <algorithm>
#include <cstdio>
#include <string_view>

namespace vesk::graph {

namespace {

constexpr int kSweeps = 4;
constexpr uint32_t kUnknown = UINT32_MAX;

} // namespace

void diameter(Context &c) {
	const Graph &g = c.g;
	const uint32_t n = g.nodes();
	const SimpleView view = simple_view(g, c.pool);
	const Rows &rows = view.rows;
	const bool exact = n <= c.limits.exact_diameter_nodes;
	std::vector<uint32_t> component(n, kUnknown), dist(n, kUnknown), lower(n, 0), upper(n, kUnknown);
	std::vector<uint32_t> members, order;
	uint32_t low_bound = 0, high_bound = 0;
	double work = 0;
	auto bfs = [&](uint32_t s) {
		order.clear();
		order.push_back(s);
		dist[s] = 0;
		for (size_t head = 0; head < order.size(); ++head) {
			c.poll();
			uint32_t v = order[head];
			for (uint32_t w : rows.of(v)) {
				if (dist[w] == kUnknown) {
					dist[w] = dist[v] + 1;
					order.push_back(w);
				}
			}
			work += 1 + static_cast<double>(rows.count(v));
		}
		if (exact && work > c.limits.max_diameter_work) {
			char buf[32];
			std::snprintf(buf, sizeof buf, "%.0f", c.limits.max_diameter_work);
			c.fail("its searches would visit more than " + std::string(buf) + " nodes and arcs");
		}
		return dist[order.back()];
	};
	for (uint32_t root = 0; root < n; ++root) {
		if (component[root] != kUnknown) {
			continue;
		}
		bfs(root);
		members = order;
		for (uint32_t v : members) {
			component[v] = root;
			dist[v] = kUnknown;
		}
		if (members.size() == 1) {
			continue;
		}
		std::vector<uint32_t> candidates = members;
		auto degree = [&](uint32_t v) { return rows.count(v); };
		uint32_t best_low = 0, best_high = kUnknown;
		bool pick_high = true;
		for (int sweep = 0; !candidates.empty() && best_low < best_high; ++sweep) {
			if (!exact && sweep >= kSweeps) {
				break;
			}
			uint32_t s = candidates[0];
			for (uint32_t v : candidates) {
				bool better;
				if (sweep == 0 || pick_high) {
					better = sweep == 0 ? degree(v) > degree(s)
					                    : upper[v] > upper[s] || (upper[v] == upper[s] && degree(v) > degree(s));
				} else {
					better = lower[v] < lower[s] || (lower[v] == lower[s] && degree(v) > degree(s));
				}
				if (better) {
					s = v;
				}
			}
			if (sweep > 0) {
				pick_high = !pick_high;
			}
			const uint32_t ecc = bfs(s);
			best_low = std::max(best_low, ecc);
			best_high = 0;
			for (uint32_t v : members) {
				c.poll();
				const uint32_t d = dist[v];
				lower[v] = std::max({lower[v], d, ecc - d});
				upper[v] = std::min(upper[v], ecc + d);
				best_low = std::max(best_low, lower[v]);
				best_high = std::max(best_high, upper[v]);
			}
			for (uint32_t v : order) {
				dist[v] = kUnknown;
			}
			std::erase_if(candidates, [&](uint32_t v) { return lower[v] == upper[v] || upper[v] <= best_low; });
		}
		low_bound = std::max(low_bound, best_low);
		high_bound = std::max(high_bound, best_high == kUnknown ? best_low : best_high);
	}
	c.single(static_cast<int64_t>(std::string_view(c.algorithm.name) == "min_bound" ? low_bound : high_bound));
}

} // namespace vesk::graph
