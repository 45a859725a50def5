/*
 * Turns a list of edges into sorted, optionally merged edges and compressed arc rows, and derives
 * two undirected views from them. The constructor orients and sorts the edges, folds parallel
 * ones, counts loops and then fills the arc rows by walking the sorted edges, so these need no
 * sort of their own. Both views read the finished graph: one merges its sorted rows and drops
 * repeats, the other sums the weights of each pair. Row storage is sized by a counting pass, and a
 * second pass over the same arcs fills it.
 */
#include "vesk/graph/graph.hpp"

#include "vesk/graph/kernels.hpp"

#include <algorithm>
#include <utility>

namespace vesk::graph {

namespace {

// Rows from arcs given in an order that leaves every row sorted: counted into place.
template <class Each>
Rows counted(uint32_t n, size_t arcs, const Pool &pool, Each &&each) {
	// Calls each twice, to count and then to place, so it must put the same arcs in the same order
	// both times, and exactly `arcs` of them. Arcs keep their given order within a row. Counts go
	// one slot up: rows of 2, 0 and 3 arcs give offsets 0, 2, 2, 5.
	Rows r;
	r.offsets.assign(static_cast<size_t>(n) + 1, 0);
	Poll poll(pool);
	each([&](uint32_t from, uint32_t, double) {
		poll();
		++r.offsets[from + 1];
	});
	for (uint32_t v = 0; v < n; ++v) {
		r.offsets[v + 1] += r.offsets[v];
	}
	r.ends.resize(arcs);
	r.weights.resize(arcs);
	std::vector<uint64_t> at(r.offsets.begin(), r.offsets.end() - 1);
	each([&](uint32_t from, uint32_t to, double w) {
		poll();
		uint64_t i = at[from]++;
		r.ends[i] = to;
		r.weights[i] = w;
	});
	return r;
}

// Folds a run of count parallel edges, at least one: weights 1, 2 and 6 give sum 9, max 6, min 1
// or mean 3.
double merged(Aggregator a, double sum, double low, double high, size_t count) {
	switch (a) {
	case Aggregator::Sum:
		return sum;
	case Aggregator::Max:
		return high;
	case Aggregator::Min:
		return low;
	case Aggregator::Mean:
		return sum / static_cast<double>(count);
	case Aggregator::None:
		break;
	}
	return sum;
}

} // namespace

Graph::Graph(uint32_t nodes, std::vector<Edge> edges, Shape shape, Pool &pool) : n_(nodes), shape_(shape) {
	for (auto &e : edges) {
		// Both orders of a pair must become one key, or (5, 2) and (2, 5) would not meet as
		// parallel edges.
		if (!shape_.directed && e.b < e.a) {
			std::swap(e.a, e.b);
		}
		if (!shape_.weighted) {
			e.w = 1;
		}
	}
	// By source, then each source's edges sorted: the order every later step relies on.
	Rows by_source = counted(n_, edges.size(), pool, [&](auto &&put) {
		for (const auto &e : edges) {
			put(e.a, e.b, e.w);
		}
	});
	edges.clear();
	edges.shrink_to_fit();
	// Each row is sorted within its own slice, so no two nodes write the same entries.
	pool.run(n_, 1024, [&](size_t begin, size_t end, unsigned) {
		std::vector<std::pair<uint32_t, double>> row;
		for (size_t v = begin; v < end; ++v) {
			const uint64_t b = by_source.offsets[v], e = by_source.offsets[v + 1];
			row.clear();
			for (uint64_t i = b; i < e; ++i) {
				row.emplace_back(by_source.ends[i], by_source.weights[i]);
			}
			std::sort(row.begin(), row.end());
			for (uint64_t i = b; i < e; ++i) {
				by_source.ends[i] = row[i - b].first;
				by_source.weights[i] = row[i - b].second;
			}
		}
	});
	const bool merge = shape_.aggregator != Aggregator::None;
	edges_.reserve(by_source.ends.size());
	Poll poll(pool);
	for (uint32_t v = 0; v < n_; ++v) {
		poll();
		for (uint64_t i = by_source.begin(v); i < by_source.end(v);) {
			uint64_t j = i + 1;
			if (merge) {
				double sum = by_source.weights[i], low = sum, high = sum;
				for (; j < by_source.end(v) && by_source.ends[j] == by_source.ends[i]; ++j) {
					sum += by_source.weights[j];
					low = std::min(low, by_source.weights[j]);
					high = std::max(high, by_source.weights[j]);
				}
				// Without weights the merged edge stays 1; summing three parallel edges would
				// otherwise make it 3.
				double w = shape_.weighted ? merged(shape_.aggregator, sum, low, high, j - i) : 1.0;
				edges_.push_back({v, by_source.ends[i], w});
			} else {
				edges_.push_back({v, by_source.ends[i], by_source.weights[i]});
			}
			i = j;
		}
	}
	by_source = Rows();
	loops_.assign(n_, 0);
	loop_weight_.assign(n_, 0);
	for (const auto &e : edges_) {
		if (e.a == e.b) {
			++loops_[e.a];
			loop_weight_[e.a] += e.w;
		}
	}
	// Edges come in (a, b) order, so each row fills in ascending order of its other ends: row a
	// gets its forward arcs (b >= a) after the reverse ones of edges (c, a) with c < a.
	if (shape_.directed) {
		out_ = counted(n_, edges_.size(), pool, [&](auto &&put) {
			for (const auto &e : edges_) {
				put(e.a, e.b, e.w);
			}
		});
		// Walking the edges by a gives row b its sources in ascending order, equal ones by weight.
		in_ = counted(n_, edges_.size(), pool, [&](auto &&put) {
			for (const auto &e : edges_) {
				put(e.b, e.a, e.w);
			}
		});
	} else {
		size_t arcs = 0;
		for (const auto &e : edges_) {
			arcs += e.a == e.b ? 1 : 2;
		}
		// For edges (1, 3), (2, 3) and (3, 4), row 3 takes 1 and 2 in the first loop, then 4 in
		// the second. A self-loop goes through the second only, hence its single arc in the count.
		out_ = counted(n_, arcs, pool, [&](auto &&put) {
			for (const auto &e : edges_) {
				if (e.a != e.b) {
					put(e.b, e.a, e.w);
				}
			}
			for (const auto &e : edges_) {
				put(e.a, e.b, e.w);
			}
		});
	}
}

SimpleView simple_view(const Graph &g, Pool &pool) {
	const uint32_t n = g.nodes();
	SimpleView view;
	view.loop.assign(n, 0);
	for (uint32_t v = 0; v < n; ++v) {
		view.loop[v] = g.loops()[v] > 0;
	}
	// Each row: the distinct ends of the out- and in-arcs, the node itself left out.
	std::vector<uint64_t> counts(static_cast<size_t>(n) + 1, 0);
	auto merge_row = [&](uint32_t v, auto &&put) {
		auto a = g.out().of(v), b = g.in().of(v);
		size_t i = 0, j = 0;
		uint32_t last = UINT32_MAX;
		// An undirected graph gives the same row twice here; the check against last removes that
		// repeat along with parallel arcs.
		while (i < a.size() || j < b.size()) {
			uint32_t x = j >= b.size() || (i < a.size() && a[i] <= b[j]) ? a[i++] : b[j++];
			if (x != last && x != v) {
				put(x);
			}
			last = x;
		}
	};
	pool.run(n, 1024, [&](size_t begin, size_t end, unsigned) {
		for (size_t v = begin; v < end; ++v) {
			uint64_t c = 0;
			merge_row(static_cast<uint32_t>(v), [&](uint32_t) { ++c; });
			counts[v + 1] = c;
		}
	});
	for (uint32_t v = 0; v < n; ++v) {
		counts[v + 1] += counts[v];
	}
	view.rows.offsets = std::move(counts);
	view.rows.ends.resize(view.rows.offsets[n]);
	pool.run(n, 1024, [&](size_t begin, size_t end, unsigned) {
		for (size_t v = begin; v < end; ++v) {
			uint64_t at = view.rows.offsets[v];
			merge_row(static_cast<uint32_t>(v), [&](uint32_t x) { view.rows.ends[at++] = x; });
		}
	});
	return view;
}

WeightedView weighted_view(const Graph &g, const Pool &pool) {
	const uint32_t n = g.nodes();
	Poll poll(pool);
	WeightedView view;
	view.loop.assign(n, 0);
	for (uint32_t v = 0; v < n; ++v) {
		view.loop[v] = g.loop_weight()[v];
	}
	view.rows.offsets.assign(static_cast<size_t>(n) + 1, 0);
	std::vector<std::pair<uint32_t, double>> row;
	for (int pass = 0; pass < 2; ++pass) {
		for (uint32_t v = 0; v < n; ++v) {
			poll();
			row.clear();
			// Undirected out rows already hold both directions, so reading in() too would double
			// each weight.
			for (const Rows *r : {&g.out(), g.directed() ? &g.in() : nullptr}) {
				if (!r) {
					continue;
				}
				for (uint64_t i = r->begin(v); i < r->end(v); ++i) {
					if (r->ends[i] != v) {
						row.emplace_back(r->ends[i], r->weights[i]);
					}
				}
			}
			std::sort(row.begin(), row.end());
			uint64_t at = pass ? view.rows.offsets[v] : 0, distinct = 0;
			for (size_t i = 0; i < row.size();) {
				double w = 0;
				size_t j = i;
				// Arcs 1 to 2 of weight 2 and 2 to 1 of weight 3 give 5 in both rows. Sorting puts
				// the weights in the same order for both, so the rounded sums agree.
				for (; j < row.size() && row[j].first == row[i].first; ++j) {
					w += row[j].second;
				}
				if (pass) {
					view.rows.ends[at] = row[i].first;
					view.rows.weights[at++] = w;
				}
				++distinct;
				i = j;
			}
			if (!pass) {
				view.rows.offsets[v + 1] = distinct;
			}
		}
		if (!pass) {
			for (uint32_t v = 0; v < n; ++v) {
				view.rows.offsets[v + 1] += view.rows.offsets[v];
			}
			view.rows.ends.resize(view.rows.offsets[n]);
			view.rows.weights.resize(view.rows.offsets[n]);
		}
	}
	return view;
}

} // namespace vesk::graph
