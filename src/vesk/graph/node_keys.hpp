#pragma once
// A graph's nodes by the keyed hash of their keys (ext/graph_values.hpp): the statement hands the
// keys in key order, so a key's number is its position, and every end or member it names is found
// by its hash rather than joined in SQL. Hashes are keyed by the database's own random number, so
// two keys share one only by chance, never by a write aimed at it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace vesk::graph {

class NodeKeys {
public:
	// `hashes` in number order. Two equal hashes leave the keys ambiguous: collided() says so.
	explicit NodeKeys(const std::vector<uint64_t> &hashes);

	uint32_t nodes() const {
		return nodes_;
	}
	bool collided() const {
		return collided_;
	}
	// The node of a key's hash; nullopt for a key that is no node.
	std::optional<uint32_t> number(uint64_t hash) const;
	// Starts loading the slot a later number(hash) reads first: a run of lookups over a table
	// larger than the caches waits on one slot at a time otherwise.
	void prefetch(uint64_t hash) const {
		__builtin_prefetch(&slots_[hash & mask_]);
	}
	// How far ahead of its lookups a run of them prefetches.
	static constexpr size_t kAhead = 16;

private:
	static constexpr uint32_t kEmpty = UINT32_MAX;
	struct Slot {
		uint64_t hash;
		uint32_t number;
	};
	uint32_t nodes_ = 0;
	bool collided_ = false;
	size_t mask_ = 0;
	std::vector<Slot> slots_; // open addressing, at most half full
};

} // namespace vesk::graph
