/*
 * Maps each key hash to its position in the constructor's list, through a table that is filled
 * once and then only read, both sides probing linearly from the hash's low bits.
 */
#include "vesk/graph/node_keys.hpp"

namespace vesk::graph {

NodeKeys::NodeKeys(const std::vector<uint64_t> &hashes) : nodes_(static_cast<uint32_t>(hashes.size())) {
	// A power of two lets mask_ wrap the probe: 9 hashes get 32 slots.
	size_t capacity = 16;
	while (capacity < 2 * hashes.size()) {
		capacity *= 2;
	}
	mask_ = capacity - 1;
	slots_.assign(capacity, Slot{0, kEmpty});
	for (uint32_t v = 0; v < nodes_; ++v) {
		// The hashes are keyed and random already: their low bits pick the slot.
		for (size_t at = hashes[v] & mask_;; at = (at + 1) & mask_) {
			if (slots_[at].number == kEmpty) {
				slots_[at] = {hashes[v], v};
				break;
			}
			if (slots_[at].hash == hashes[v]) {
				collided_ = true;
				break;
			}
		}
	}
}

std::optional<uint32_t> NodeKeys::number(uint64_t hash) const {
	for (size_t at = hash & mask_;; at = (at + 1) & mask_) {
		const Slot &s = slots_[at];
		if (s.number == kEmpty) {
			return std::nullopt;
		}
		if (s.hash == hash) {
			return s.number;
		}
	}
}

} // namespace vesk::graph
