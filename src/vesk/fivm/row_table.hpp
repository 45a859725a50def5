#pragma once
// Rows of one relation of an incremental view: interned values of a fixed arity in one arena,
// found by value through an open-addressing table, and by any one column through a hash index.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vesk::fivm {

// Texts to dense numbers; 0 stands for NULL.
class Dictionary {
public:
	Dictionary() : texts_(1) {
	}
	uint32_t intern(std::string_view text);
	// The number of a text already interned, or 0.
	uint32_t find(std::string_view text) const;
	const std::string &text(uint32_t id) const {
		return texts_[id];
	}
	size_t size() const {
		return texts_.size();
	}

private:
	std::unordered_map<std::string, uint32_t> ids_;
	std::vector<std::string> texts_;
};

class RowTable {
public:
	static constexpr uint32_t npos = UINT32_MAX;

	explicit RowTable(size_t arity) : arity_(arity), index_(arity), pos_(arity) {
	}
	size_t arity() const {
		return arity_;
	}
	size_t size() const {
		return live_;
	}
	uint32_t find(const uint32_t *row) const;
	// Adds an absent row with count 1 and returns its id.
	uint32_t insert(const uint32_t *row);
	void erase(uint32_t id);
	const uint32_t *row(uint32_t id) const {
		return &cells_[static_cast<size_t>(id) * arity_];
	}
	int32_t &count(uint32_t id) {
		return counts_[id];
	}
	// The ids of the rows whose `column` holds `value`.
	const std::vector<uint32_t> &with(size_t column, uint32_t value) const;
	template <class F>
	void each(F &&f) const {
		for (uint32_t id = 0; id < counts_.size(); ++id) {
			if (counts_[id] > 0) {
				f(id);
			}
		}
	}

private:
	size_t hash(const uint32_t *row) const;
	bool same(uint32_t id, const uint32_t *row) const;
	void grow();

	size_t arity_;
	std::vector<uint32_t> cells_;
	std::vector<int32_t> counts_; // 0 marks a free id
	std::vector<uint32_t> free_;
	std::vector<uint32_t> slots_; // 0 empty, 1 removed, else id + 2
	size_t used_ = 0;             // slots not empty
	size_t live_ = 0;
	std::vector<std::unordered_map<uint32_t, std::vector<uint32_t>>> index_;
	std::vector<std::vector<uint32_t>> pos_; // where each id sits in its value's list, per column
};

} // namespace vesk::fivm
