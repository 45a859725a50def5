#pragma once
// The weighted search that betweenness and distances share: nodes settled from a source in order
// of distance, each once.
#include <cstdint>
#include <functional>
#include <queue>
#include <utility>
#include <vector>

#include "vesk/graph/kernels.hpp"

namespace vesk::graph {

// Settles the nodes reachable from s, appending each to `order` as it is settled. seen[v] is 1
// once v is reached and 2 once settled, dist[v] its distance so far; both must be 0 for every node
// but s on entry. `each_arc(v, f)` calls f(w, weight) for the arcs of v the search follows;
// `improved(v, w)` is told when w's distance was lowered through v, `tied(v, w)` when a path
// through v matches it.
template <class EachArc, class Improved, class Tied>
void settle_by_distance(uint32_t s, std::vector<double> &dist, std::vector<uint8_t> &seen, std::vector<uint32_t> &order,
                        Poll &poll, EachArc &&each_arc, Improved &&improved, Tied &&tied) {
	using Entry = std::pair<double, uint32_t>;
	std::priority_queue<Entry, std::vector<Entry>, std::greater<>> heap;
	seen[s] = 1;
	dist[s] = 0;
	heap.push({0.0, s});
	while (!heap.empty()) {
		poll();
		const auto [d, v] = heap.top();
		heap.pop();
		if (seen[v] == 2 || d > dist[v]) {
			continue;
		}
		seen[v] = 2;
		order.push_back(v);
		each_arc(v, [&](uint32_t w, double weight) {
			const double alt = d + weight;
			if (seen[w] == 0 || (seen[w] == 1 && alt < dist[w])) {
				seen[w] = 1;
				dist[w] = alt;
				improved(v, w);
				heap.push({alt, w});
			} else if (seen[w] == 1 && alt == dist[w]) {
				tied(v, w);
			}
		});
	}
}

} // namespace vesk::graph
