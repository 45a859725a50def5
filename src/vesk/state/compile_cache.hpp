#pragma once
#include "vesk/compile/compile.hpp"

#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vesk {

// The SQL of recently compiled node texts, all against one catalog version: a compile reads
// nothing but its text, its road and its catalog, so an entry is exact while the version stands.
// A newer version empties the cache, and a compile that finishes against an older one is not
// kept. Not synchronised itself; its owner serialises every call. Least recently used entries
// go first once the bytes of the kept texts pass the budget.
class CompileCache {
public:
	static constexpr size_t kDefaultBudget = size_t{16} << 20;

	explicit CompileCache(size_t budget_bytes = kDefaultBudget) : budget_(budget_bytes) {
	}

	std::optional<Compiled> find(uint64_t version, CompileRoad road, std::string_view text);
	void store(uint64_t version, CompileRoad road, std::string_view text, const Compiled &compiled);

	size_t size() const {
		return index_.size();
	}
	size_t bytes() const {
		return bytes_;
	}
	uint64_t version() const {
		return version_;
	}

private:
	struct Entry {
		std::string key; // the road's letter, then the node text
		Compiled compiled;
	};
	static std::string key_of(CompileRoad road, std::string_view text);
	static size_t charge(const Entry &e);
	void adopt(uint64_t version);

	size_t budget_;
	size_t bytes_ = 0;
	uint64_t version_ = 0;
	std::list<Entry> order_; // most recently used first
	std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;
};

} // namespace vesk
