/*
 * Keeps compiled SQL for one catalog version in a recency list under a hash index. Hits move to
 * the front and stores evict from the back. Index keys are views into the list's own entries, so
 * the two change together.
 */
#include "vesk/state/compile_cache.hpp"

namespace vesk {

std::string CompileCache::key_of(CompileRoad road, std::string_view text) {
	std::string key;
	key.reserve(text.size() + 1);
	key.push_back(road == CompileRoad::Direct ? 'd' : 'c');
	key.append(text);
	return key;
}

// What an entry holds, with a flat allowance for the list node and the index slot.
size_t CompileCache::charge(const Entry &e) {
	return e.key.size() + e.compiled.sql.size() + 96;
}

void CompileCache::adopt(uint64_t version) {
	order_.clear();
	index_.clear();
	bytes_ = 0;
	version_ = version;
}

std::optional<Compiled> CompileCache::find(uint64_t version, CompileRoad road, std::string_view text) {
	if (version != version_) {
		if (version > version_) {
			adopt(version);
		}
		return std::nullopt;
	}
	auto it = index_.find(key_of(road, text));
	if (it == index_.end()) {
		return std::nullopt;
	}
	// Splicing relinks the node in place, so the iterator held by the index stays valid.
	order_.splice(order_.begin(), order_, it->second);
	return it->second->compiled;
}

void CompileCache::store(uint64_t version, CompileRoad road, std::string_view text, const Compiled &compiled) {
	if (version < version_) {
		return;
	}
	if (version > version_) {
		adopt(version);
	}
	Entry entry{key_of(road, text), compiled};
	size_t cost = charge(entry);
	// Checked before evicting, so one oversized result cannot empty the cache.
	if (cost > budget_) {
		return;
	}
	auto found = index_.find(entry.key);
	if (found != index_.end()) {
		auto node = found->second;
		index_.erase(found);
		bytes_ -= charge(*node);
		order_.erase(node);
	}
	while (!order_.empty() && bytes_ + cost > budget_) {
		bytes_ -= charge(order_.back());
		// The slot goes first, because its key views the string that pop_back destroys.
		index_.erase(order_.back().key);
		order_.pop_back();
	}
	order_.push_front(std::move(entry));
	index_.emplace(order_.front().key, order_.begin());
	bytes_ += cost;
}

} // namespace vesk
