/*
 * Stores each distinct row once under a small id and finds it by its whole value or by one column.
 * The slot table, the per-column lists and the positions in those lists describe the same live
 * rows, so insert and erase must update all three together. Erased ids are reused, so an id means
 * a row only while that row is stored.
 */
#include "vesk/fivm/row_table.hpp"

namespace vesk::fivm {

uint32_t Dictionary::intern(std::string_view text) {
	auto it = ids_.find(std::string(text));
	if (it != ids_.end()) {
		return it->second;
	}
	// The first text gets 1, as texts_ starts with one entry for id 0.
	auto id = static_cast<uint32_t>(texts_.size());
	texts_.emplace_back(text);
	ids_.emplace(std::string(text), id);
	return id;
}

uint32_t Dictionary::find(std::string_view text) const {
	auto it = ids_.find(std::string(text));
	return it == ids_.end() ? 0 : it->second;
}

namespace {

uint64_t mix(uint64_t x) {
	x += 0x9e3779b97f4a7c15ULL;
	x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
	x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
	return x ^ (x >> 31);
}

const std::vector<uint32_t> kNone;

} // namespace

size_t RowTable::hash(const uint32_t *row) const {
	uint64_t h = arity_;
	for (size_t i = 0; i < arity_; ++i) {
		h = mix(h ^ row[i]);
	}
	return static_cast<size_t>(h);
}

bool RowTable::same(uint32_t id, const uint32_t *row) const {
	const uint32_t *mine = this->row(id);
	for (size_t i = 0; i < arity_; ++i) {
		if (mine[i] != row[i]) {
			return false;
		}
	}
	return true;
}

uint32_t RowTable::find(const uint32_t *row) const {
	if (slots_.empty()) {
		return npos;
	}
	size_t mask = slots_.size() - 1;
	// A removed mark does not end the search. An empty slot does, and insert keeps at least half
	// of them empty.
	for (size_t at = hash(row) & mask;; at = (at + 1) & mask) {
		uint32_t s = slots_[at];
		if (s == 0) {
			return npos;
		}
		if (s >= 2 && same(s - 2, row)) {
			return s - 2;
		}
	}
}

// Rehashes the live rows into a table at most a quarter full, dropping the removed marks.
void RowTable::grow() {
	size_t size = 16;
	// Sizes are powers of two so that the mask works: 3 live rows fit in 16 slots, 4 need 32.
	while (size < (live_ + 1) * 4) {
		size *= 2;
	}
	std::vector<uint32_t> old;
	old.swap(slots_);
	slots_.assign(size, 0);
	size_t mask = size - 1;
	used_ = 0;
	for (uint32_t s : old) {
		if (s >= 2) {
			size_t at = hash(row(s - 2)) & mask;
			while (slots_[at] != 0) {
				at = (at + 1) & mask;
			}
			slots_[at] = s;
			++used_;
		}
	}
}

uint32_t RowTable::insert(const uint32_t *row) {
	// Removed marks count as used, since they lengthen probes too.
	if ((used_ + 1) * 2 > slots_.size()) {
		grow();
	}
	uint32_t id;
	if (!free_.empty()) {
		id = free_.back();
		free_.pop_back();
		std::copy(row, row + arity_, cells_.begin() + static_cast<std::ptrdiff_t>(id * arity_));
		counts_[id] = 1;
	} else {
		id = static_cast<uint32_t>(counts_.size());
		cells_.insert(cells_.end(), row, row + arity_);
		counts_.push_back(1);
		for (auto &p : pos_) {
			p.push_back(0);
		}
	}
	size_t mask = slots_.size() - 1;
	size_t at = hash(row) & mask;
	// The row must be absent, as no equal row is looked for. The first empty or removed slot is
	// taken.
	while (slots_[at] >= 2) {
		at = (at + 1) & mask;
	}
	if (slots_[at] == 0) {
		++used_;
	}
	slots_[at] = id + 2;
	++live_;
	for (size_t c = 0; c < arity_; ++c) {
		auto &list = index_[c][row[c]];
		pos_[c][id] = static_cast<uint32_t>(list.size());
		list.push_back(id);
	}
	return id;
}

void RowTable::erase(uint32_t id) {
	const uint32_t *r = row(id);
	size_t mask = slots_.size() - 1;
	for (size_t at = hash(r) & mask;; at = (at + 1) & mask) {
		if (slots_[at] == id + 2) {
			// A mark and not 0, or rows placed further along the probe would be lost.
			slots_[at] = 1;
			break;
		}
	}
	for (size_t c = 0; c < arity_; ++c) {
		auto it = index_[c].find(r[c]);
		auto &list = it->second;
		uint32_t at = pos_[c][id];
		// The last id fills the gap: erasing 4 from [4, 7, 9] leaves [9, 7].
		uint32_t last = list.back();
		list[at] = last;
		pos_[c][last] = at;
		list.pop_back();
		if (list.empty()) {
			index_[c].erase(it);
		}
	}
	counts_[id] = 0;
	free_.push_back(id);
	--live_;
}

const std::vector<uint32_t> &RowTable::with(size_t column, uint32_t value) const {
	auto it = index_[column].find(value);
	return it == index_[column].end() ? kNone : it->second;
}

} // namespace vesk::fivm
