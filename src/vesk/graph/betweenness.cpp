// Betweenness by Brandes' accumulation from each pivot (every node when num_pivots covers them,
// else a seeded sample scaled up by nodes / pivots), the pivots shared among the threads in fixed
// chunks whose sums are added in pivot order, so the values do not depend on the threads. Paths
// count distinct neighbours, so parallel edges add no paths; a weighted graph measures lengths by
// its lightest parallel edge.
#include "vesk/graph/dijkstra.hpp"
#include "vesk/graph/kernels.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <memory>
#include <numeric>
#include <span>

namespace vesk::graph {

namespace {

constexpr uint64_t kPivotSeed = 0x6a09e667f3bcc909ull;
constexpr size_t kPivotChunk = 4;

// One thread's search state, and the sums of the chunk of pivots it runs: `bc` over `touched`.
struct SourceState {
	std::vector<double> dist, sigma, delta, bc;
	std::vector<uint32_t> order, touched;
	std::vector<uint32_t> queue; // a breadth-first search's, sized once
	std::vector<uint8_t> seen, in_chunk;

	explicit SourceState(uint32_t n)
	    : dist(n, 0), sigma(n, 0), delta(n, 0), bc(n, 0), queue(n), seen(n, 0), in_chunk(n, 0) {
	}
};

// The unweighted search and accumulation over plain pointers: the byte stores to `seen` would
// otherwise make every field reload. Returns the nodes reached, in the order found.
std::span<const uint32_t> unweighted_from_source(const Graph &g, uint32_t s, SourceState &st, Poll &poll) {
	const uint64_t *out_offsets = g.out().offsets.data(), *in_offsets = g.in().offsets.data();
	const uint32_t *out_ends = g.out().ends.data(), *in_ends = g.in().ends.data();
	uint8_t *seen = st.seen.data();
	double *dist = st.dist.data(), *sigma = st.sigma.data(), *delta = st.delta.data();
	uint32_t *queue = st.queue.data();
	size_t tail = 0;
	queue[tail++] = s;
	seen[s] = 1;
	dist[s] = 0;
	sigma[s] = 1;
	for (size_t head = 0; head < tail; ++head) {
		poll();
		const uint32_t v = queue[head];
		const double next = dist[v] + 1;
		for (uint64_t i = out_offsets[v], end = out_offsets[v + 1]; i < end; ++i) {
			const uint32_t w = out_ends[i];
			// Parallel arcs are adjacent: only the first of a run counts.
			if (i > out_offsets[v] && w == out_ends[i - 1]) {
				continue;
			}
			if (!seen[w]) {
				seen[w] = 1;
				dist[w] = next;
				queue[tail++] = w;
			}
			if (dist[w] == next) {
				sigma[w] += sigma[v];
			}
		}
	}
	for (size_t k = tail; k-- > 0;) {
		const uint32_t w = queue[k];
		const double coefficient = (1 + delta[w]) / sigma[w], before = dist[w] - 1;
		for (uint64_t i = in_offsets[w], end = in_offsets[w + 1]; i < end; ++i) {
			const uint32_t p = in_ends[i];
			if ((i > in_offsets[w] && p == in_ends[i - 1]) || !seen[p] || p == w) {
				continue;
			}
			if (dist[p] == before) {
				delta[p] += sigma[p] * coefficient;
			}
		}
	}
	return {queue, tail};
}

// Arcs of row v to distinct ends: the first (lightest) of each run of parallel arcs.
template <class F>
void distinct_arcs(const Rows &r, uint32_t v, F &&f) {
	const uint64_t end = r.end(v);
	for (uint64_t i = r.begin(v); i < end; ++i) {
		if (i > r.begin(v) && r.ends[i] == r.ends[i - 1]) {
			continue;
		}
		f(r.ends[i], r.weights[i]);
	}
}

// The weighted search and accumulation; the nodes reached, in the order settled.
std::span<const uint32_t> weighted_from_source(const Graph &g, uint32_t s, SourceState &st, Poll &poll) {
	const Rows &out = g.out(), &in = g.in();
	st.order.clear();
	st.sigma[s] = 1;
	settle_by_distance(
	    s, st.dist, st.seen, st.order, poll, [&](uint32_t v, auto &&f) { distinct_arcs(out, v, f); },
	    [&](uint32_t v, uint32_t w) { st.sigma[w] = st.sigma[v]; },
	    [&](uint32_t v, uint32_t w) { st.sigma[w] += st.sigma[v]; });
	for (size_t k = st.order.size(); k-- > 0;) {
		const uint32_t w = st.order[k];
		const double coefficient = (1 + st.delta[w]) / st.sigma[w];
		distinct_arcs(in, w, [&](uint32_t p, double weight) {
			if (st.seen[p] && p != w && st.dist[p] + weight == st.dist[w]) {
				st.delta[p] += st.sigma[p] * coefficient;
			}
		});
	}
	return st.order;
}

void from_source(const Graph &g, bool weighted, uint32_t s, SourceState &st, Poll &poll) {
	const std::span<const uint32_t> reached =
	    weighted ? weighted_from_source(g, s, st, poll) : unweighted_from_source(g, s, st, poll);
	for (size_t k = reached.size(); k-- > 0;) {
		const uint32_t w = reached[k];
		if (w != s) {
			if (!st.in_chunk[w]) {
				st.in_chunk[w] = 1;
				st.touched.push_back(w);
			}
			st.bc[w] += st.delta[w];
		}
	}
	for (uint32_t v : reached) {
		st.seen[v] = 0;
		st.sigma[v] = 0;
		st.delta[v] = 0;
		st.dist[v] = 0;
	}
}

} // namespace

void betweenness(Context &c) {
	const Graph &g = c.g;
	const uint32_t n = g.nodes();
	if (n == 0) {
		return;
	}
	const bool weighted = c.options.weighted;
	if (weighted) {
		c.require_nonnegative_weights();
	}
	const int64_t wanted = c.options.integer("num_pivots");
	std::vector<uint32_t> pivots(n);
	std::iota(pivots.begin(), pivots.end(), 0u);
	const bool sampled = wanted < static_cast<int64_t>(n);
	if (sampled) {
		Random random(kPivotSeed);
		for (size_t i = 0; i < static_cast<size_t>(wanted); ++i) {
			std::swap(pivots[i], pivots[i + random.below(n - i)]);
		}
		pivots.resize(static_cast<size_t>(wanted));
		std::sort(pivots.begin(), pivots.end());
	}
	const double work = static_cast<double>(pivots.size()) * (static_cast<double>(n) + g.out().ends.size());
	if (work > c.limits.max_betweenness_work) {
		char buf[32];
		std::snprintf(buf, sizeof buf, "%.0f", c.limits.max_betweenness_work);
		c.fail("its pivots times (nodes + arcs) pass " + std::string(buf) + "; pass a smaller num_pivots");
	}
	const unsigned threads = c.pool.threads();
	std::vector<std::unique_ptr<SourceState>> states(threads);
	std::vector<double> bc(n, 0);
	c.pool.run_ordered(
	    pivots.size(), kPivotChunk,
	    [&](size_t b, size_t e, unsigned t) {
		    if (!states[t]) {
			    states[t] = std::make_unique<SourceState>(n);
		    }
		    Poll poll(c.pool);
		    for (size_t i = b; i < e; ++i) {
			    from_source(g, weighted, pivots[i], *states[t], poll);
		    }
	    },
	    [&](size_t, size_t, unsigned t) {
		    SourceState &st = *states[t];
		    for (uint32_t v : st.touched) {
			    bc[v] += st.bc[v];
			    st.bc[v] = 0;
			    st.in_chunk[v] = 0;
		    }
		    st.touched.clear();
	    });
	if (n > 2) {
		double scale = 1.0 / (static_cast<double>(n - 1) * static_cast<double>(n - 2));
		if (sampled) {
			scale *= static_cast<double>(n) / static_cast<double>(pivots.size());
		}
		for (double &v : bc) {
			v *= scale;
		}
	}
	if (c.diagnostics) {
		c.diagnostics->pivots = pivots;
	}
	per_node_rows(c, bc);
}

} // namespace vesk::graph
