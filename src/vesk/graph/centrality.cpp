// PageRank and eigenvector centrality by power iteration, each node's new value pulled from its
// in-arcs, the nodes shared among the threads by rows. Sums over the nodes are taken per chunk of
// rows and added in chunk order, so the values do not depend on the threads.
#include "vesk/graph/kernels.hpp"

#include <cmath>
#include <cstdio>

namespace vesk::graph {

namespace {

// Rows per chunk. The passes find their partial-sum slot as b / kGrain, so the grain given to the
// pool and the one chunk_parts() sizes by must stay the same.
constexpr size_t kGrain = 4096;

std::string number_text(double v) {
	char buf[32];
	std::snprintf(buf, sizeof buf, "%.3g", v);
	return buf;
}

// Per-chunk partial sums added in chunk order.
double total(const std::vector<double> &parts) {
	double s = 0;
	for (double p : parts) {
		s += p;
	}
	return s;
}

// One slot per chunk, rounded up: 4096 nodes need one, 4097 need two.
std::vector<double> chunk_parts(uint32_t n) {
	return std::vector<double>((static_cast<size_t>(n) + kGrain - 1) / kGrain, 0.0);
}

double iteration_work(const Graph &g) {
	return static_cast<double>(g.nodes()) + static_cast<double>(g.in().ends.size());
}

[[noreturn]] void not_converged(const Context &c, int64_t max_iter, double residual) {
	c.fail("it did not converge within max_iter=" + std::to_string(max_iter) + " iterations (last change " +
	       number_text(residual) + "); raise max_iter or tolerance");
}

// Takes the iteration's values; once their change is below `bound`, writes them as the rows.
bool settled(Context &c, std::vector<double> &x, std::vector<double> &next, const std::vector<double> &change_part,
             int64_t iteration, double bound, double &residual) {
	// The swap comes before the test, so `x` holds the newest values either way and `next` becomes
	// scratch for the following iteration. `residual` is set even on failure, since
	// not_converged() reports it; a change equal to the bound does not count as settled.
	x.swap(next);
	residual = total(change_part);
	if (residual >= bound) {
		return false;
	}
	if (c.diagnostics) {
		c.diagnostics->iterations = iteration;
		c.diagnostics->residual = residual;
	}
	per_node_rows(c, x);
	return true;
}

} // namespace

void pagerank(Context &c) {
	const Graph &g = c.g;
	const uint32_t n = g.nodes();
	if (n == 0) {
		return;
	}
	const double alpha = c.options.number("damping_factor"), tol = c.options.number("tolerance");
	const int64_t max_iter = c.options.integer("max_iter");
	const Rows &out = g.out(), &in = g.in();
	std::vector<double> strength(n, 0);
	for (uint32_t v = 0; v < n; ++v) {
		c.poll();
		for (uint64_t i = out.begin(v); i < out.end(v); ++i) {
			strength[v] += out.weights[i];
		}
	}
	const double nd = static_cast<double>(n);
	std::vector<double> x(n, 1.0 / nd), next(n), share(n);
	std::vector<double> dangling_part = chunk_parts(n), change_part = chunk_parts(n);
	double residual = 0;
	for (int64_t iteration = 1; iteration <= max_iter; ++iteration) {
		c.spend(iteration_work(g), "max_iter or raise tolerance");
		c.pool.run(n, kGrain, [&](size_t b, size_t e, unsigned) {
			double d = 0;
			for (size_t v = b; v < e; ++v) {
				// A node with no outgoing weight has nothing to divide by, so its rank is
				// collected here and spread evenly over all nodes through `base`.
				if (strength[v] == 0) {
					share[v] = 0;
					d += x[v];
				} else {
					share[v] = x[v] / strength[v];
				}
			}
			dangling_part[b / kGrain] = d;
		});
		// The part of every node's value that does not depend on its in-arcs. With 4 nodes, alpha
		// 0.85 and 0.2 of rank dangling, it is 0.85 * 0.2 / 4 + 0.15 / 4 = 0.08.
		const double base = alpha * total(dangling_part) / nd + (1 - alpha) / nd;
		// Needs the whole first pass done, as a row reads the shares of nodes in other chunks.
		// Each row writes only its own next[v], so the threads need no locking.
		c.pool.run(n, kGrain, [&](size_t b, size_t e, unsigned) {
			double change = 0;
			for (size_t v = b; v < e; ++v) {
				double s = 0;
				for (uint64_t i = in.begin(static_cast<uint32_t>(v)); i < in.end(static_cast<uint32_t>(v)); ++i) {
					s += share[in.ends[i]] * in.weights[i];
				}
				next[v] = alpha * s + base;
				change += std::fabs(next[v] - x[v]);
			}
			change_part[b / kGrain] = change;
		});
		// The change is summed over all nodes, so the tolerance is scaled by their number: 1000
		// nodes at 1e-6 settle below 0.001.
		if (settled(c, x, next, change_part, iteration, nd * tol, residual)) {
			return;
		}
	}
	not_converged(c, max_iter, residual);
}

void eigenvector(Context &c) {
	const Graph &g = c.g;
	const uint32_t n = g.nodes();
	if (n == 0) {
		return;
	}
	const double tol = c.options.number("tolerance");
	const int64_t max_iter = c.options.integer("max_iter");
	const Rows &in = g.in();
	const double nd = static_cast<double>(n);
	// Iterates with A + I, so a bipartite graph's two alternating vectors settle.
	std::vector<double> x(n, 1.0 / nd), next(n);
	std::vector<double> square_part = chunk_parts(n), change_part = chunk_parts(n);
	double residual = 0;
	for (int64_t iteration = 1; iteration <= max_iter; ++iteration) {
		c.spend(iteration_work(g), "max_iter or raise tolerance");
		c.pool.run(n, kGrain, [&](size_t b, size_t e, unsigned) {
			double sq = 0;
			for (size_t v = b; v < e; ++v) {
				// Starting from the node's own value is the identity term. On a star of a centre
				// and two leaves, with unit arcs both ways, (1,1,1) becomes (3,2,2), then (7,5,5),
				// nearing a ratio of √2; without it the values would alternate between the
				// proportions (1,1,1) and (2,1,1).
				double s = x[v];
				for (uint64_t i = in.begin(static_cast<uint32_t>(v)); i < in.end(static_cast<uint32_t>(v)); ++i) {
					s += x[in.ends[i]] * in.weights[i];
				}
				next[v] = s;
				sq += s * s;
			}
			square_part[b / kGrain] = sq;
		});
		double norm = std::sqrt(total(square_part));
		// An all-zero vector is divided by 1 and stays zero, where 0 / 0 would fill it with NaN.
		if (norm == 0) {
			norm = 1;
		}
		// A separate pass, because the norm needs every chunk's squares first. The change is
		// measured after scaling, so growth in the vector's length alone does not count as
		// movement.
		c.pool.run(n, kGrain, [&](size_t b, size_t e, unsigned) {
			double change = 0;
			for (size_t v = b; v < e; ++v) {
				next[v] /= norm;
				change += std::fabs(next[v] - x[v]);
			}
			change_part[b / kGrain] = change;
		});
		if (settled(c, x, next, change_part, iteration, nd * tol, residual)) {
			return;
		}
	}
	not_converged(c, max_iter, residual);
}

} // namespace vesk::graph
