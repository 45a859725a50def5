// Infomap: the partition that minimises the two-level map equation, the description length of a
// random walker's steps, found by local moves and aggregation as Louvain does. The walker's node
// flow is the node's share of the strength on an undirected graph, and PageRank with the
// teleportation rate on a directed one, whose link flows leave teleportation unrecorded.
#include "vesk/graph/communities.hpp"
#include "vesk/graph/kernels.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace vesk::graph {

namespace {

// Zero for x <= 0: this is the limit at 0, where the product itself would be NaN, and it covers
// running sums that rounding leaves slightly negative.
double plogp(double x) {
	return x > 0 ? x * std::log2(x) : 0.0;
}

// Flow on the nodes and on the arcs between distinct nodes, both ways.
struct FlowGraph {
	std::vector<double> node;
	// Both describe the same arcs, in by their targets, so the two must change together.
	Rows out, in;
	uint32_t nodes() const {
		return static_cast<uint32_t>(node.size());
	}
};

// Sources are visited in ascending order, so each new row comes out sorted by its ends without a
// comparison.
Rows transpose(const Rows &r, uint32_t n) {
	Rows t;
	t.offsets.assign(static_cast<size_t>(n) + 1, 0);
	for (uint32_t e : r.ends) {
		++t.offsets[e + 1];
	}
	for (uint32_t v = 0; v < n; ++v) {
		t.offsets[v + 1] += t.offsets[v];
	}
	t.ends.resize(r.ends.size());
	t.weights.resize(r.ends.size());
	std::vector<uint64_t> at(t.offsets.begin(), t.offsets.end() - 1);
	for (uint32_t v = 0; v < n; ++v) {
		for (uint64_t i = r.begin(v); i < r.end(v); ++i) {
			uint64_t j = at[r.ends[i]]++;
			t.ends[j] = v;
			t.weights[j] = r.weights[i];
		}
	}
	return t;
}

FlowGraph flow_graph(Context &c, double teleportation, double tolerance) {
	const Graph &g = c.g;
	const uint32_t n = g.nodes();
	FlowGraph f;
	if (!g.directed()) {
		LevelGraph level = level_graph(g, c.pool);
		f.node.resize(n);
		// With no weight at all each node gets 1 / n, and the divisor 1 keeps the arc division
		// defined. The caller returns early on an empty graph, so n is at least 1.
		const double total = level.total > 0 ? level.total : 1;
		for (uint32_t v = 0; v < n; ++v) {
			f.node[v] = level.total > 0 ? level.strength[v] / total : 1.0 / n;
		}
		f.out = std::move(level.rows);
		for (double &w : f.out.weights) {
			w /= total;
		}
		f.in = f.out;
		return f;
	}
	// Parallel arcs summed, loops left out.
	const Rows &out = g.out();
	Rows merged;
	merged.offsets.assign(static_cast<size_t>(n) + 1, 0);
	std::vector<double> strength(n, 0);
	for (uint32_t v = 0; v < n; ++v) {
		c.poll();
		for (uint64_t i = out.begin(v); i < out.end(v); ++i) {
			// Loops count towards strength before they are skipped: they take a share of the
			// walker's steps, though they are no flow between nodes.
			strength[v] += out.weights[i];
			if (out.ends[i] == v) {
				continue;
			}
			// Sorted rows make parallel arcs adjacent. The size check keeps the first arc of v
			// from being added to the last arc of an earlier row.
			if (merged.ends.size() > merged.offsets[v] && merged.ends.back() == out.ends[i]) {
				merged.weights.back() += out.weights[i];
			} else {
				merged.ends.push_back(out.ends[i]);
				merged.weights.push_back(out.weights[i]);
			}
		}
		merged.offsets[v + 1] = merged.ends.size();
	}
	const Rows in = transpose(merged, n);
	std::vector<double> p(n, 1.0 / n), next(n);
	for (int iteration = 0; iteration < 1000; ++iteration) {
		double dangling = 0;
		for (uint32_t v = 0; v < n; ++v) {
			if (strength[v] == 0) {
				dangling += p[v];
			}
		}
		double change = 0;
		for (uint32_t v = 0; v < n; ++v) {
			c.poll();
			double s = 0;
			for (uint64_t i = in.begin(v); i < in.end(v); ++i) {
				s += p[in.ends[i]] * in.weights[i] / strength[in.ends[i]];
			}
			// Loops carry the walker back to its node.
			for (uint64_t i = out.begin(v); i < out.end(v); ++i) {
				if (out.ends[i] == v) {
					s += p[v] * out.weights[i] / strength[v];
				}
			}
			// Flow at nodes without strength is spread evenly. With teleportation 0.15, n = 4,
			// dangling 0.2 and s = 0.1 this is 0.85 * (0.1 + 0.05) + 0.0375 = 0.165.
			next[v] = (1 - teleportation) * (s + dangling / n) + teleportation / n;
			change += std::fabs(next[v] - p[v]);
		}
		p.swap(next);
		if (change < tolerance) {
			break;
		}
	}
	f.node = p;
	f.out = merged;
	for (uint32_t v = 0; v < n; ++v) {
		for (uint64_t i = f.out.begin(v); i < f.out.end(v); ++i) {
			// An arc of weight 1 out of strength 4 at a node with p = 0.4 carries 0.1. A loop's
			// share is missing from the row, so the row can sum to less than p[v].
			f.out.weights[i] = p[v] * f.out.weights[i] / strength[v];
		}
	}
	f.in = transpose(f.out, n);
	return f;
}

// Needs module numbers below count. Arcs inside a module are dropped, since they never leave it,
// so a new node's outgoing flow equals its module's exit flow.
FlowGraph aggregate_flow(Context &c, const FlowGraph &g, const std::vector<uint32_t> &module, uint32_t count) {
	FlowGraph out;
	out.node.assign(count, 0);
	std::vector<std::vector<std::pair<uint32_t, double>>> arcs(count);
	for (uint32_t v = 0; v < g.nodes(); ++v) {
		c.poll();
		out.node[module[v]] += g.node[v];
		for (uint64_t i = g.out.begin(v); i < g.out.end(v); ++i) {
			const uint32_t a = module[v], b = module[g.out.ends[i]];
			if (a != b) {
				arcs[a].emplace_back(b, g.out.weights[i]);
			}
		}
	}
	out.out.offsets.assign(static_cast<size_t>(count) + 1, 0);
	for (uint32_t a = 0; a < count; ++a) {
		auto &row = arcs[a];
		std::sort(row.begin(), row.end());
		for (size_t i = 0; i < row.size();) {
			double w = 0;
			size_t j = i;
			for (; j < row.size() && row[j].first == row[i].first; ++j) {
				w += row[j].second;
			}
			out.out.ends.push_back(row[i].first);
			out.out.weights.push_back(w);
			i = j;
		}
		out.out.offsets[a + 1] = out.out.ends.size();
	}
	out.in = transpose(out.out, count);
	return out;
}

// Module exit flows and flows, and the terms of the map equation that depend on them.
struct Modules {
	std::vector<double> exit, flow;
	double exit_sum = 0, exit_terms = 0, total_terms = 0;

	// Two modules of flow 0.5 and exit 0.1 over four nodes of flow 0.25 give about -0.464 + 1.329
	// + 2 - 0.884 = 1.98 bits, against 2 for one module holding everything.
	double length(double node_terms) const {
		return plogp(exit_sum) - 2 * exit_terms - node_terms + total_terms;
	}
	// Replaces one module's share of the running sums, so a trial move costs constant time. The
	// old exit and flow must be subtracted before they are overwritten.
	void set(uint32_t m, double new_exit, double new_flow) {
		exit_sum += new_exit - exit[m];
		exit_terms += plogp(new_exit) - plogp(exit[m]);
		total_terms += plogp(new_exit + new_flow) - plogp(exit[m] + flow[m]);
		exit[m] = new_exit;
		flow[m] = new_flow;
	}
};

// Flow between one node and each module near it. Call touch() before adding to a module: clear()
// resets just the touched entries, which keeps its cost to the node's own arcs.
struct Accumulator {
	std::vector<double> to, from;
	std::vector<uint8_t> mark;
	std::vector<uint32_t> touched;
	explicit Accumulator(uint32_t n) : to(n, 0), from(n, 0), mark(n, 0) {
	}
	void touch(uint32_t m) {
		if (!mark[m]) {
			mark[m] = 1;
			touched.push_back(m);
		}
	}
	void clear() {
		for (uint32_t m : touched) {
			to[m] = from[m] = 0;
			mark[m] = 0;
		}
		touched.clear();
	}
};

} // namespace

void infomap(Context &c) {
	const int64_t max_levels = c.options.integer("max_levels"), max_sweeps = c.options.integer("max_sweeps");
	const double level_tolerance = c.options.number("level_tolerance"),
	             sweep_tolerance = c.options.number("sweep_tolerance");
	Random random(static_cast<uint64_t>(c.options.integer("randomization_seed")));
	const uint32_t n0 = c.g.nodes();
	if (n0 == 0) {
		return;
	}
	FlowGraph g = flow_graph(c, c.options.number("teleportation_rate"), c.options.number("visit_rate_tolerance"));
	// Taken once from the original nodes; aggregation leaves this term alone, so lengths stay
	// comparable between levels.
	double node_terms = 0;
	for (double p : g.node) {
		node_terms += plogp(p);
	}
	std::vector<uint32_t> of_node(n0);
	std::iota(of_node.begin(), of_node.end(), 0u);
	long levels = 0, sweeps_done = 0;
	double last_gain = 0;
	while (levels < max_levels) {
		const uint32_t n = g.nodes();
		std::vector<uint32_t> module(n);
		std::iota(module.begin(), module.end(), 0u);
		std::vector<double> out_flow(n, 0), in_flow(n, 0);
		Modules mods;
		mods.exit.assign(n, 0);
		mods.flow.assign(n, 0);
		for (uint32_t v = 0; v < n; ++v) {
			for (uint64_t i = g.out.begin(v); i < g.out.end(v); ++i) {
				out_flow[v] += g.out.weights[i];
			}
			for (uint64_t i = g.in.begin(v); i < g.in.end(v); ++i) {
				in_flow[v] += g.in.weights[i];
			}
			// Each node starts as its own module, so all its arc flow is exit flow; set() builds
			// the sums up from zero.
			mods.set(v, out_flow[v], g.node[v]);
		}
		const double start = mods.length(node_terms);
		double before = start;
		std::vector<uint32_t> empty, order(n), size(n, 1);
		std::iota(order.begin(), order.end(), 0u);
		Accumulator acc(n);
		bool moved_any = false;
		for (int64_t sweep = 0; sweep < max_sweeps; ++sweep) {
			// A sweep reads each node and its arcs in both directions, hence twice the arc count.
			c.spend(static_cast<double>(n) + 2.0 * static_cast<double>(g.out.ends.size()), "max_sweeps or max_levels");
			random.shuffle(order);
			size_t moves = 0;
			for (uint32_t v : order) {
				c.poll();
				acc.clear();
				const uint32_t from = module[v];
				acc.touch(from);
				for (uint64_t i = g.out.begin(v); i < g.out.end(v); ++i) {
					const uint32_t m = module[g.out.ends[i]];
					acc.touch(m);
					acc.to[m] += g.out.weights[i];
				}
				for (uint64_t i = g.in.begin(v); i < g.in.end(v); ++i) {
					const uint32_t m = module[g.in.ends[i]];
					acc.touch(m);
					acc.from[m] += g.in.weights[i];
				}
				// Offers v a module of its own. A node already alone gains nothing from that, and
				// one empty module stands for all of them.
				if (size[from] > 1 && !empty.empty()) {
					acc.touch(empty.back());
				}
				// v out of its module, then into each candidate in turn.
				const double old_length = mods.length(node_terms);
				// v's arcs out of the module stop counting, and arcs from the members left behind
				// to v begin to. With exit 0.10, out flow 0.08 of which 0.05 stays inside, and
				// 0.04 coming from inside, the result is 0.10 - 0.03 + 0.04 = 0.11.
				const double from_exit = mods.exit[from] - (out_flow[v] - acc.to[from]) + acc.from[from];
				const double from_flow = mods.flow[from] - g.node[v];
				const double saved_exit = mods.exit[from], saved_flow = mods.flow[from];
				mods.set(from, from_exit, from_flow);
				uint32_t best = from;
				double best_length = old_length;
				// Ascending order makes near-ties go to the lowest module number, as a later one
				// must win by more than 1e-12.
				std::sort(acc.touched.begin(), acc.touched.end());
				for (uint32_t m : acc.touched) {
					if (m == from) {
						continue;
					}
					const double e = mods.exit[m], f = mods.flow[m];
					mods.set(m, e + (out_flow[v] - acc.to[m]) - acc.from[m], f + g.node[v]);
					const double l = mods.length(node_terms);
					// Undone at once, so each candidate is measured from the same state with v in
					// no module.
					mods.set(m, e, f);
					if (l < best_length - 1e-12) {
						best = m;
						best_length = l;
					}
				}
				if (best == from) {
					mods.set(from, saved_exit, saved_flow);
					continue;
				}
				mods.set(best, mods.exit[best] + (out_flow[v] - acc.to[best]) - acc.from[best],
				         mods.flow[best] + g.node[v]);
				if (!empty.empty() && best == empty.back()) {
					empty.pop_back();
				}
				// Setting an emptied module to exact zeros discards rounding residue before its
				// number is reused.
				if (--size[from] == 0) {
					mods.set(from, 0, 0);
					empty.push_back(from);
				}
				++size[best];
				module[v] = best;
				++moves;
			}
			acc.clear();
			++sweeps_done;
			const double after = mods.length(node_terms);
			moved_any = moved_any || moves > 0;
			const double gained = before - after;
			last_gain = gained;
			before = after;
			if (moves == 0 || gained < sweep_tolerance) {
				break;
			}
		}
		++levels;
		const uint32_t count = renumber(module);
		// Each entry names a node of the current graph, so it is mapped through that node's
		// module: 7 held in node 3 moves to 1 if module[3] is 1. This comes before the stop test,
		// so the last level's moves are kept.
		for (auto &k : of_node) {
			k = module[k];
		}
		if (!moved_any || count == n || start - before < level_tolerance) {
			break;
		}
		g = aggregate_flow(c, g, module, count);
	}
	if (c.diagnostics) {
		c.diagnostics->iterations = sweeps_done;
		c.diagnostics->levels = levels;
		// Rounding can make the last sweep's gain slightly negative, so it is reported as at least
		// 0.
		c.diagnostics->residual = std::max(0.0, last_gain);
	}
	community_rows(c, of_node);
}

} // namespace vesk::graph
