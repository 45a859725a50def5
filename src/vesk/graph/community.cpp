// Community methods over the undirected weighted view: Louvain and Leiden optimise modularity by
// local moves and aggregation, label propagation takes the heaviest label around each node. The
// seeded ones visit nodes in an order drawn from their seed; Leiden visits them in node order.
#include "vesk/graph/communities.hpp"
#include "vesk/graph/kernels.hpp"

#include <algorithm>
#include <deque>
#include <numeric>

namespace vesk::graph {

LevelGraph level_graph(const Graph &g, const Pool &pool) {
	WeightedView view = weighted_view(g, pool);
	LevelGraph out;
	out.rows = std::move(view.rows);
	const uint32_t n = g.nodes();
	out.self.resize(n);
	out.strength.resize(n);
	for (uint32_t v = 0; v < n; ++v) {
		out.self[v] = 2 * view.loop[v];
		double s = out.self[v];
		for (uint64_t i = out.rows.begin(v); i < out.rows.end(v); ++i) {
			s += out.rows.weights[i];
		}
		out.strength[v] = s;
		out.total += s;
	}
	return out;
}

uint32_t renumber(std::vector<uint32_t> &membership) {
	std::vector<uint32_t> to(membership.size() + 1, UINT32_MAX);
	uint32_t next = 0;
	for (auto &m : membership) {
		if (m >= to.size()) {
			to.resize(m + 1, UINT32_MAX);
		}
		if (to[m] == UINT32_MAX) {
			to[m] = next++;
		}
		m = to[m];
	}
	return next;
}

LevelGraph aggregate(const LevelGraph &g, const std::vector<uint32_t> &membership, uint32_t count, const Pool &pool) {
	const uint32_t n = g.nodes();
	Poll poll(pool);
	std::vector<std::vector<uint32_t>> members(count);
	for (uint32_t v = 0; v < n; ++v) {
		members[membership[v]].push_back(v);
	}
	LevelGraph out;
	out.self.assign(count, 0);
	out.strength.assign(count, 0);
	out.rows.offsets.assign(static_cast<size_t>(count) + 1, 0);
	std::vector<double> acc(count, 0);
	std::vector<uint32_t> touched;
	std::vector<std::pair<uint32_t, double>> entries;
	std::vector<uint64_t> row_size(count, 0);
	std::vector<std::vector<std::pair<uint32_t, double>>> rows(count);
	for (uint32_t a = 0; a < count; ++a) {
		touched.clear();
		for (uint32_t v : members[a]) {
			poll();
			out.self[a] += g.self[v];
			for (uint64_t i = g.rows.begin(v); i < g.rows.end(v); ++i) {
				const uint32_t b = membership[g.rows.ends[i]];
				if (b == a) {
					out.self[a] += g.rows.weights[i];
					continue;
				}
				if (acc[b] == 0) {
					touched.push_back(b);
				}
				acc[b] += g.rows.weights[i];
			}
		}
		std::sort(touched.begin(), touched.end());
		for (uint32_t b : touched) {
			rows[a].emplace_back(b, acc[b]);
			acc[b] = 0;
		}
		out.rows.offsets[a + 1] = out.rows.offsets[a] + rows[a].size();
	}
	out.rows.ends.reserve(out.rows.offsets[count]);
	out.rows.weights.reserve(out.rows.offsets[count]);
	for (uint32_t a = 0; a < count; ++a) {
		double s = out.self[a];
		for (auto [b, w] : rows[a]) {
			out.rows.ends.push_back(b);
			out.rows.weights.push_back(w);
			s += w;
		}
		out.strength[a] = s;
		out.total += s;
	}
	return out;
}

namespace {

// Sums of a node's entries towards each community around it, reset between nodes.
struct Neighbourhood {
	std::vector<double> weight;
	std::vector<uint8_t> mark;
	std::vector<uint32_t> touched;
	explicit Neighbourhood(uint32_t n) : weight(n, 0), mark(n, 0) {
	}
	void add(uint32_t k, double w) {
		if (!mark[k]) {
			mark[k] = 1;
			touched.push_back(k);
		}
		weight[k] += w;
	}
	void gather(const LevelGraph &g, uint32_t v, const std::vector<uint32_t> &community) {
		clear();
		for (uint64_t i = g.rows.begin(v); i < g.rows.end(v); ++i) {
			add(community[g.rows.ends[i]], g.rows.weights[i]);
		}
	}
	void clear() {
		for (uint32_t k : touched) {
			weight[k] = 0;
			mark[k] = 0;
		}
		touched.clear();
	}
};

double modularity(const LevelGraph &g, const std::vector<uint32_t> &community, double resolution) {
	if (g.total <= 0) {
		return 0;
	}
	const uint32_t n = g.nodes();
	std::vector<double> inside(n, 0), tot(n, 0);
	for (uint32_t v = 0; v < n; ++v) {
		const uint32_t k = community[v];
		tot[k] += g.strength[v];
		inside[k] += g.self[v];
		for (uint64_t i = g.rows.begin(v); i < g.rows.end(v); ++i) {
			if (community[g.rows.ends[i]] == k) {
				inside[k] += g.rows.weights[i];
			}
		}
	}
	double q = 0;
	for (uint32_t k = 0; k < n; ++k) {
		q += inside[k] / g.total - resolution * (tot[k] / g.total) * (tot[k] / g.total);
	}
	return q;
}

// One node's best community by modularity gain, itself taken out of its own first; staying wins
// ties, then the smaller community.
uint32_t best_community(const LevelGraph &g, uint32_t v, uint32_t current, const Neighbourhood &nb,
                        const std::vector<double> &tot, double resolution) {
	const double k = g.strength[v], m2 = g.total;
	auto gain = [&](uint32_t c, double w) { return w - resolution * (tot[c] - (c == current ? k : 0)) * k / m2; };
	uint32_t best = current;
	double best_gain = gain(current, nb.weight[current]);
	for (uint32_t c : nb.touched) {
		const double x = gain(c, nb.weight[c]);
		if (x > best_gain || (x == best_gain && best != current && c < best)) {
			best = c;
			best_gain = x;
		}
	}
	return best;
}

} // namespace

void louvain(Context &c) {
	const int64_t max_levels = c.options.integer("max_levels"), max_sweeps = c.options.integer("max_sweeps");
	const double level_tolerance = c.options.number("level_tolerance"),
	             sweep_tolerance = c.options.number("sweep_tolerance");
	Random random(static_cast<uint64_t>(c.options.integer("randomization_seed")));
	LevelGraph g = level_graph(c.g, c.pool);
	std::vector<uint32_t> of_node(c.g.nodes());
	std::iota(of_node.begin(), of_node.end(), 0u);
	long levels = 0, sweeps_done = 0;
	double last_gain = 0;
	while (g.total > 0 && levels < max_levels) {
		const uint32_t n = g.nodes();
		std::vector<uint32_t> community(n);
		std::iota(community.begin(), community.end(), 0u);
		std::vector<double> tot = g.strength;
		const double start = modularity(g, community, 1.0);
		double before = start;
		Neighbourhood nb(n);
		std::vector<uint32_t> order(n);
		std::iota(order.begin(), order.end(), 0u);
		bool moved_any = false;
		for (int64_t sweep = 0; sweep < max_sweeps; ++sweep) {
			c.spend(static_cast<double>(n) + static_cast<double>(g.rows.ends.size()), "max_sweeps or max_levels");
			random.shuffle(order);
			size_t moves = 0;
			for (uint32_t v : order) {
				c.poll();
				nb.gather(g, v, community);
				const uint32_t from = community[v];
				const uint32_t to = best_community(g, v, from, nb, tot, 1.0);
				if (to != from) {
					tot[from] -= g.strength[v];
					tot[to] += g.strength[v];
					community[v] = to;
					++moves;
				}
			}
			nb.clear();
			++sweeps_done;
			const double after = modularity(g, community, 1.0);
			moved_any = moved_any || moves > 0;
			const double gained = after - before;
			last_gain = gained;
			before = after;
			if (moves == 0 || gained < sweep_tolerance) {
				break;
			}
		}
		++levels;
		const uint32_t count = renumber(community);
		for (auto &k : of_node) {
			k = community[k];
		}
		if (!moved_any || count == n || before - start < level_tolerance) {
			break;
		}
		g = aggregate(g, community, count, c.pool);
	}
	if (c.diagnostics) {
		c.diagnostics->iterations = sweeps_done;
		c.diagnostics->levels = levels;
		c.diagnostics->residual = std::max(0.0, last_gain);
	}
	community_rows(c, of_node);
}

namespace {

// Leiden's refinement of one community's nodes: each node still alone that is well connected to
// the community joins the well-connected part of it it gains most by, or stays alone.
void refine(const LevelGraph &g, const std::vector<uint32_t> &members, const std::vector<uint32_t> &community,
            std::vector<uint32_t> &refined, std::vector<double> &refined_tot, std::vector<double> &refined_out,
            Neighbourhood &nb, double resolution) {
	const double m2 = g.total;
	double total = 0;
	for (uint32_t v : members) {
		total += g.strength[v];
	}
	// Each singleton's weight to the rest of its community.
	for (uint32_t v : members) {
		double w = 0;
		for (uint64_t i = g.rows.begin(v); i < g.rows.end(v); ++i) {
			if (community[g.rows.ends[i]] == community[v]) {
				w += g.rows.weights[i];
			}
		}
		refined_out[v] = w;
	}
	for (uint32_t v : members) {
		const double k = g.strength[v];
		if (refined[v] != v || refined_tot[v] != k) {
			continue; // no longer alone
		}
		if (refined_out[v] < resolution * k * (total - k) / m2) {
			continue; // not well connected to its community
		}
		nb.clear();
		for (uint64_t i = g.rows.begin(v); i < g.rows.end(v); ++i) {
			const uint32_t w = g.rows.ends[i];
			if (community[w] != community[v]) {
				continue;
			}
			nb.add(refined[w], g.rows.weights[i]);
		}
		uint32_t best = v;
		double best_gain = 0;
		std::sort(nb.touched.begin(), nb.touched.end());
		for (uint32_t s : nb.touched) {
			if (s == v) {
				continue;
			}
			// The part must be well connected to the rest of its community.
			if (refined_out[s] < resolution * refined_tot[s] * (total - refined_tot[s]) / m2) {
				continue;
			}
			const double gain = nb.weight[s] - resolution * refined_tot[s] * k / m2;
			if (gain > best_gain) {
				best = s;
				best_gain = gain;
			}
		}
		if (best != v) {
			// v leaves its singleton: the part's links to the rest lose v's links to it and gain
			// v's other links.
			refined_out[best] += refined_out[v] - 2 * nb.weight[best];
			refined_tot[best] += k;
			refined_tot[v] = 0;
			refined_out[v] = 0;
			refined[v] = best;
		}
	}
	nb.clear();
}

} // namespace

void leiden(Context &c) {
	const double resolution = c.options.number("resolution");
	const int64_t max_levels = c.options.integer("max_levels");
	LevelGraph g = level_graph(c.g, c.pool);
	const uint32_t n0 = c.g.nodes();
	std::vector<uint32_t> of_node(n0);
	std::iota(of_node.begin(), of_node.end(), 0u);
	// The partition of the current level's nodes, carried from the level before.
	std::vector<uint32_t> community(n0);
	std::iota(community.begin(), community.end(), 0u);
	long levels = 0;
	while (g.total > 0 && levels < max_levels) {
		const uint32_t n = g.nodes();
		c.spend(static_cast<double>(n) + static_cast<double>(g.rows.ends.size()), "max_levels");
		std::vector<double> tot(n, 0);
		for (uint32_t v = 0; v < n; ++v) {
			tot[community[v]] += g.strength[v];
		}
		// Local moves from a queue of every node in order; a move queues the neighbours it may
		// have changed the choice of.
		Neighbourhood nb(n);
		std::deque<uint32_t> queue(n);
		std::iota(queue.begin(), queue.end(), 0u);
		std::vector<uint8_t> queued(n, 1);
		std::vector<uint32_t> empty;
		for (uint32_t k = 0; k < n; ++k) {
			if (tot[k] == 0) {
				empty.push_back(k);
			}
		}
		// Every move gains, so the queue empties; the bound only guards against rounding.
		for (size_t pops = 0, bound = 64 * (static_cast<size_t>(n) + g.rows.ends.size());
		     !queue.empty() && pops < bound; ++pops) {
			c.poll();
			const uint32_t v = queue.front();
			queue.pop_front();
			queued[v] = 0;
			nb.gather(g, v, community);
			const uint32_t from = community[v];
			uint32_t to = best_community(g, v, from, nb, tot, resolution);
			// A community of its own gains nothing: better than a loss, where v is not alone yet.
			const double k = g.strength[v];
			const double gain = nb.weight[to] - resolution * (tot[to] - (to == from ? k : 0)) * k / g.total;
			if (gain < 0 && tot[from] > k && !empty.empty()) {
				to = empty.back();
			}
			if (to == from) {
				continue;
			}
			if (!empty.empty() && to == empty.back()) {
				empty.pop_back();
			}
			tot[from] -= k;
			tot[to] += k;
			if (tot[from] == 0) {
				empty.push_back(from);
			}
			community[v] = to;
			for (uint64_t i = g.rows.begin(v); i < g.rows.end(v); ++i) {
				const uint32_t w = g.rows.ends[i];
				if (!queued[w] && community[w] != to) {
					queued[w] = 1;
					queue.push_back(w);
				}
			}
		}
		nb.clear();
		const uint32_t count = renumber(community);
		++levels;
		if (count == n) {
			break; // every community one node: nothing left to aggregate
		}
		// Refinement within each community, then aggregation by the refined parts; each aggregate
		// node starts in the community its part lies in.
		std::vector<std::vector<uint32_t>> members(count);
		for (uint32_t v = 0; v < n; ++v) {
			members[community[v]].push_back(v);
		}
		std::vector<uint32_t> refined(n);
		std::iota(refined.begin(), refined.end(), 0u);
		std::vector<double> refined_tot = g.strength, refined_out(n, 0);
		for (const auto &m : members) {
			c.poll();
			refine(g, m, community, refined, refined_tot, refined_out, nb, resolution);
		}
		std::vector<uint32_t> part = refined;
		const uint32_t parts = renumber(part);
		std::vector<uint32_t> next_community(parts);
		for (uint32_t v = 0; v < n; ++v) {
			next_community[part[v]] = community[v];
		}
		for (auto &k : of_node) {
			k = part[k];
		}
		if (parts == n) {
			// Refinement kept every node alone: the communities themselves are the answer.
			for (auto &k : of_node) {
				k = community[k];
			}
			community.clear();
			break;
		}
		g = aggregate(g, part, parts, c.pool);
		community = std::move(next_community);
	}
	if (!community.empty()) {
		for (auto &k : of_node) {
			k = community[k];
		}
	}
	if (c.diagnostics) {
		c.diagnostics->levels = levels;
	}
	community_rows(c, of_node);
}

void label_propagation(Context &c) {
	const int64_t max_sweeps = c.options.integer("max_sweeps");
	const double sweep_tolerance = c.options.number("sweep_tolerance");
	Random random(static_cast<uint64_t>(c.options.integer("randomization_seed")));
	const LevelGraph g = level_graph(c.g, c.pool);
	const uint32_t n = g.nodes();
	std::vector<uint32_t> label(n), order(n), best;
	std::iota(label.begin(), label.end(), 0u);
	std::iota(order.begin(), order.end(), 0u);
	Neighbourhood nb(n);
	long sweeps = 0;
	double changed_share = 0;
	for (int64_t sweep = 0; sweep < max_sweeps && n > 0; ++sweep) {
		c.spend(static_cast<double>(n) + static_cast<double>(g.rows.ends.size()), "max_sweeps");
		random.shuffle(order);
		size_t changes = 0;
		for (uint32_t v : order) {
			c.poll();
			nb.gather(g, v, label);
			if (nb.touched.empty()) {
				continue;
			}
			double top = 0;
			for (uint32_t l : nb.touched) {
				top = std::max(top, nb.weight[l]);
			}
			if (nb.weight[label[v]] == top) {
				continue; // its own label is among the heaviest
			}
			best.clear();
			for (uint32_t l : nb.touched) {
				if (nb.weight[l] == top) {
					best.push_back(l);
				}
			}
			std::sort(best.begin(), best.end());
			label[v] = best[best.size() == 1 ? 0 : random.below(best.size())];
			++changes;
		}
		nb.clear();
		++sweeps;
		changed_share = static_cast<double>(changes) / n;
		if (changes == 0 || changed_share < sweep_tolerance) {
			break;
		}
	}
	if (c.diagnostics) {
		c.diagnostics->iterations = sweeps;
		c.diagnostics->residual = changed_share;
	}
	community_rows(c, label);
}

} // namespace vesk::graph
