// The graph a search walks: its nodes renumbered densely, each node's arcs by label in compressed
// rows, forward and reverse.
#include "vesk/paths/search.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace vesk::paths {

Graph::Graph(std::vector<Edge> edges, size_t labels, const std::vector<int64_t> &extra_nodes) : labels_(labels) {
	const size_t ends = edges.size() * 2 + extra_nodes.size();
	// There are at most `ends` distinct nodes, two an edge and one an extra, so dense numbers and
	// arc offsets fit in uint32_t.
	if (edges.size() >= UINT32_MAX || ends >= UINT32_MAX) {
		throw EngineError("vesk_rpq_walk: a graph holds at most " + std::to_string(UINT32_MAX - 1) + " edges");
	}
	int64_t lo = INT64_MAX, hi = INT64_MIN;
	auto widen = [&](int64_t id) {
		lo = std::min(lo, id);
		hi = std::max(hi, id);
	};
	for (const auto &e : edges) {
		widen(e.from);
		widen(e.to);
	}
	for (int64_t id : extra_nodes) {
		widen(id);
	}
	// Keys numbered by the caller fill a short range: a table indexed by key replaces the sort.
	std::vector<uint32_t> slot;
	// Subtracted as unsigned, since hi - lo could overflow int64_t. Without ends, lo and hi still
	// hold their starting extremes, hence the 0.
	const uint64_t span = ends ? static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo) : 0;
	// Three edges and no extra nodes give ends = 6 and a limit of 88: keys 100 to 187 (span 87)
	// use the table, a wider range is sorted.
	const bool compact = ends && span < 4 * static_cast<uint64_t>(ends) + 64;
	if (compact) {
		slot.assign(span + 1, 0);
		for (const auto &e : edges) {
			slot[static_cast<uint64_t>(e.from) - static_cast<uint64_t>(lo)] = 1;
			slot[static_cast<uint64_t>(e.to) - static_cast<uint64_t>(lo)] = 1;
		}
		for (int64_t id : extra_nodes) {
			slot[static_cast<uint64_t>(id) - static_cast<uint64_t>(lo)] = 1;
		}
		// The presence marks become dense numbers in ascending key order, which leaves ids_ sorted
		// as find needs. Keys 10, 12 and 15 turn marks 1,0,1,0,0,1 into 0,0,1,0,0,2; an absent key
		// also reads 0, so dense may be asked only about keys that were marked.
		for (uint64_t i = 0; i <= span; ++i) {
			if (slot[i]) {
				slot[i] = static_cast<uint32_t>(ids_.size());
				ids_.push_back(static_cast<int64_t>(static_cast<uint64_t>(lo) + i));
			}
		}
	} else {
		ids_.reserve(ends);
		for (const auto &e : edges) {
			ids_.push_back(e.from);
			ids_.push_back(e.to);
		}
		ids_.insert(ids_.end(), extra_nodes.begin(), extra_nodes.end());
		std::sort(ids_.begin(), ids_.end());
		ids_.erase(std::unique(ids_.begin(), ids_.end()), ids_.end());
	}
	auto dense = [&](int64_t id) {
		if (compact) {
			return slot[static_cast<uint64_t>(id) - static_cast<uint64_t>(lo)];
		}
		return static_cast<uint32_t>(std::lower_bound(ids_.begin(), ids_.end(), id) - ids_.begin());
	};
	const size_t n = ids_.size();
	struct Dense {
		uint32_t a, b;
		int label;
	};
	std::vector<Dense> d;
	d.reserve(edges.size());
	for (const auto &e : edges) {
		// An edge whose label is out of range gives no arc, but its ends are in ids_ already and
		// stay nodes.
		if (e.label >= 0 && static_cast<size_t>(e.label) < labels) {
			d.push_back({dense(e.from), dense(e.to), e.label});
		}
	}
	// Frees the input before the arcs are allocated. dense reads slot, so it must not be called
	// from here on.
	edges.clear();
	edges.shrink_to_fit();
	slot.clear();
	slot.shrink_to_fit();
	// Counted into place by node, then each node's arcs sorted and a repeated edge dropped.
	auto arrange = [&](Arcs &arcs, bool forward) {
		// Counting one place to the right makes the running sum give each row's start: 2, 0 and 1
		// arcs give 0,2,0,1, then 0,2,2,3.
		arcs.offsets.assign(n + 1, 0);
		for (const auto &e : d) {
			++arcs.offsets[(forward ? e.a : e.b) + 1];
		}
		for (size_t i = 0; i < n; ++i) {
			arcs.offsets[i + 1] += arcs.offsets[i];
		}
		arcs.ends.resize(d.size());
		arcs.labels.resize(d.size());
		std::vector<uint32_t> at(arcs.offsets.begin(), arcs.offsets.end() - 1);
		for (const auto &e : d) {
			uint32_t i = at[forward ? e.a : e.b]++;
			arcs.ends[i] = forward ? e.b : e.a;
			arcs.labels[i] = e.label;
		}
		std::vector<std::pair<int, uint32_t>> row;
		uint32_t w = 0;
		for (size_t v = 0; v < n; ++v) {
			// Rows are packed in place: w never passes begin, and offsets[v + 1] still holds its
			// old value when it is read here.
			const uint32_t begin = arcs.offsets[v], end = arcs.offsets[v + 1];
			row.clear();
			for (uint32_t i = begin; i < end; ++i) {
				row.emplace_back(arcs.labels[i], arcs.ends[i]);
			}
			// Ordered by label, then by other end, so a node's arcs of one label lie side by side.
			std::sort(row.begin(), row.end());
			row.erase(std::unique(row.begin(), row.end()), row.end());
			arcs.offsets[v] = w;
			for (auto [label, other] : row) {
				arcs.labels[w] = label;
				arcs.ends[w++] = other;
			}
		}
		arcs.offsets[n] = w;
		arcs.ends.resize(w);
		arcs.labels.resize(w);
		arcs.ends.shrink_to_fit();
		arcs.labels.shrink_to_fit();
	};
	arrange(fwd_, true);
	arrange(rev_, false);
}

std::optional<uint32_t> Graph::find(int64_t id) const {
	auto it = std::lower_bound(ids_.begin(), ids_.end(), id);
	if (it == ids_.end() || *it != id) {
		return std::nullopt;
	}
	return static_cast<uint32_t>(it - ids_.begin());
}

} // namespace vesk::paths
