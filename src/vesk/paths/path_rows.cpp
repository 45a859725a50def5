// A search's rows, column by column: one read out as a row, slices of them copied together.
#include "vesk/paths/search.hpp"

#include <span>

namespace vesk::paths {

// Entry i of node_end and label_end is where row i's stretch of the flat column stops, and the row
// before it marks the start. The spans point into these columns, so growing them, as append does,
// can leave the spans dangling.
PathRow PathRows::operator[](size_t i) const {
	PathRow row;
	row.src = src[i];
	row.dst = dst[i];
	row.length = length[i];
	if (detailed) {
		size_t n0 = i ? node_end[i - 1] : 0, l0 = i ? label_end[i - 1] : 0;
		row.nodes = std::span<const int64_t>(nodes.data() + n0, node_end[i] - n0);
		row.labels = std::span<const int>(labels.data() + l0, label_end[i] - l0);
	}
	if (grouped) {
		row.group = group[i];
		row.rank = rank[i];
	}
	return row;
}

// `from` must be another object with the same optional columns filled as this one has flagged.
void PathRows::append(const PathRows &from, size_t begin, size_t end) {
	auto copy = [&](auto &to, const auto &v) { to.insert(to.end(), v.begin() + begin, v.begin() + end); };
	copy(src, from.src);
	copy(dst, from.dst);
	copy(length, from.length);
	if (detailed && begin < end) {
		size_t n0 = begin ? from.node_end[begin - 1] : 0, l0 = begin ? from.label_end[begin - 1] : 0;
		// May wrap below zero, and adding it wraps back: with 2 nodes here and n0 = 5, a source
		// end of 8 becomes 5. Taken before nodes and labels grow.
		size_t n_shift = nodes.size() - n0, l_shift = labels.size() - l0;
		for (size_t i = begin; i < end; ++i) {
			node_end.push_back(from.node_end[i] + n_shift);
			label_end.push_back(from.label_end[i] + l_shift);
		}
		nodes.insert(nodes.end(), from.nodes.begin() + n0, from.nodes.begin() + from.node_end[end - 1]);
		labels.insert(labels.end(), from.labels.begin() + l0, from.labels.begin() + from.label_end[end - 1]);
	}
	if (grouped) {
		copy(group, from.group);
		copy(rank, from.rank);
	}
}

size_t SearchResult::size() const {
	size_t n = 0;
	for (const auto &s : slices) {
		n += s.end - s.begin;
	}
	return n;
}

PathRows SearchResult::joined() const {
	PathRows out;
	if (parts.empty()) {
		return out;
	}
	// Set before the first append, which reads these flags to choose its columns; the first part
	// speaks for all.
	out.detailed = parts[0].detailed;
	out.grouped = parts[0].grouped;
	for (const auto &s : slices) {
		out.append(parts[s.part], s.begin, s.end);
	}
	return out;
}

} // namespace vesk::paths
