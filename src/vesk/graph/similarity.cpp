// Neighbourhood scores of node pairs over the undirected view: N(v) is v's distinct neighbours,
// v itself among them when it has a loop, and a node's degree counts a loop twice. The neighbours
// u and v share are N(u) and N(v) in common but for u and v themselves; the union is all of both.
// Without `full` the pairs are those sharing a neighbour, found by walking two steps from each
// first node.
#include "vesk/graph/kernels.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <string_view>

namespace vesk::graph {

namespace {

enum class Score { Jaccard, Cosine, AdamicAdar, Preferential, Common };

Score score_of(std::string_view name) {
	if (name == "jaccard_similarity") {
		return Score::Jaccard;
	}
	if (name == "cosine_similarity") {
		return Score::Cosine;
	}
	if (name == "adamic_adar") {
		return Score::AdamicAdar;
	}
	if (name == "preferential_attachment") {
		return Score::Preferential;
	}
	return Score::Common;
}

struct Pairs {
	std::vector<uint32_t> second, third;
	std::vector<double> score;
};

struct Workspace {
	std::vector<uint32_t> shared;
	std::vector<double> inverse_log;
	std::vector<uint32_t> touched;
	std::vector<uint8_t> mark;
	explicit Workspace(uint32_t n) : shared(n, 0), inverse_log(n, 0), mark(n, 0) {
	}
};

} // namespace

void similarities(Context &c) {
	const Score score = score_of(c.algorithm.name);
	const SimpleView view = simple_view(c.g, c.pool);
	const uint32_t n = c.g.nodes();
	// N(v): the simple neighbours with v put in its place when it has a loop.
	Rows nb;
	nb.offsets.assign(static_cast<size_t>(n) + 1, 0);
	for (uint32_t v = 0; v < n; ++v) {
		nb.offsets[v + 1] = nb.offsets[v] + view.rows.count(v) + view.loop[v];
	}
	nb.ends.resize(nb.offsets[n]);
	for (uint32_t v = 0; v < n; ++v) {
		uint64_t at = nb.offsets[v];
		bool placed = !view.loop[v];
		for (uint32_t w : view.rows.of(v)) {
			if (!placed && v < w) {
				nb.ends[at++] = v;
				placed = true;
			}
			nb.ends[at++] = w;
		}
		if (!placed) {
			nb.ends[at++] = v;
		}
	}
	std::vector<double> degree(n), inverse_log(n, 0);
	for (uint32_t v = 0; v < n; ++v) {
		degree[v] = static_cast<double>(view.rows.count(v) + 2 * view.loop[v]);
		if (degree[v] > 1) {
			inverse_log[v] = 1.0 / std::log(degree[v]);
		}
	}
	const PairScope scope = pair_scope(c);
	std::vector<Pairs> found(scope.sources.size());
	std::vector<std::unique_ptr<Workspace>> spaces(c.pool.threads());
	auto value = [&](uint32_t u, uint32_t v, double shared, double aa) {
		const double nu = static_cast<double>(nb.count(u)), nv = static_cast<double>(nb.count(v));
		switch (score) {
		case Score::Jaccard: {
			// The union counts u and v where both neighbourhoods hold them.
			auto nu_row = nb.of(u);
			const bool adjacent = std::binary_search(nu_row.begin(), nu_row.end(), v);
			const double both = shared + (adjacent && view.loop[u]) + (adjacent && view.loop[v]);
			const double all = nu + nv - both;
			return all > 0 ? shared / all : 0.0;
		}
		case Score::Cosine:
			return nu * nv > 0 ? shared / std::sqrt(nu * nv) : 0.0;
		case Score::AdamicAdar:
			return aa;
		case Score::Preferential:
			return degree[u] * degree[v];
		case Score::Common:
			break;
		}
		return 0.0;
	};
	c.pool.run(scope.sources.size(), 16, [&](size_t b, size_t e, unsigned t) {
		if (!spaces[t]) {
			spaces[t] = std::make_unique<Workspace>(n);
		}
		Workspace &ws = *spaces[t];
		Poll poll(c.pool);
		for (size_t i = b; i < e; ++i) {
			const uint32_t u = scope.sources[i];
			Pairs &out = found[i];
			ws.touched.clear();
			if (scope.all_pairs) {
				for (uint32_t w : nb.of(u)) {
					ws.mark[w] = 1;
				}
				for (uint32_t v = 0; v < n; ++v) {
					poll();
					if (v == u || !scope.targets[v]) {
						continue;
					}
					ws.touched.push_back(v);
					for (uint32_t w : nb.of(v)) {
						if (ws.mark[w] && w != u && w != v) {
							++ws.shared[v];
							ws.inverse_log[v] += inverse_log[w];
						}
					}
				}
				for (uint32_t w : nb.of(u)) {
					ws.mark[w] = 0;
				}
			} else {
				for (uint32_t w : nb.of(u)) {
					poll();
					if (w == u) {
						continue;
					}
					for (uint32_t v : nb.of(w)) {
						if (v == u || v == w || !scope.targets[v]) {
							continue;
						}
						if (ws.shared[v]++ == 0) {
							ws.touched.push_back(v);
						}
						ws.inverse_log[v] += inverse_log[w];
					}
				}
				std::sort(ws.touched.begin(), ws.touched.end());
			}
			if (score == Score::Common) {
				for (uint32_t w : nb.of(u)) {
					ws.mark[w] = 1;
				}
				size_t rows = 0;
				for (uint32_t v : ws.touched) {
					poll();
					for (uint32_t w : nb.of(v)) {
						if (ws.mark[w] && w != u && w != v) {
							out.second.push_back(v);
							out.third.push_back(w);
							++rows;
						}
					}
				}
				for (uint32_t w : nb.of(u)) {
					ws.mark[w] = 0;
				}
				c.take_rows(rows, "restrict it with full, from_, to or between");
			} else {
				for (uint32_t v : ws.touched) {
					out.second.push_back(v);
					out.score.push_back(value(u, v, static_cast<double>(ws.shared[v]), ws.inverse_log[v]));
				}
				c.take_rows(ws.touched.size(), "restrict it with full, from_, to or between");
			}
			for (uint32_t v : ws.touched) {
				ws.shared[v] = 0;
				ws.inverse_log[v] = 0;
			}
		}
	});
	for (size_t i = 0; i < found.size(); ++i) {
		const Pairs &p = found[i];
		c.out.nodes[0].insert(c.out.nodes[0].end(), p.second.size(), scope.sources[i]);
		c.out.nodes[1].insert(c.out.nodes[1].end(), p.second.begin(), p.second.end());
		c.out.nodes[2].insert(c.out.nodes[2].end(), p.third.begin(), p.third.end());
		c.out.reals.insert(c.out.reals.end(), p.score.begin(), p.score.end());
		c.out.rows += p.second.size();
	}
}

} // namespace vesk::graph
