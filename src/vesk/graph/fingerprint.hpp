#pragma once
// The version of a relation a kept graph was gathered from: its row count and the wrapping sum of
// a keyed hash of each row. Rows in any order give one print; a write moves it, and undoing the
// write moves it back. The key is the database's own, drawn at random, so rows cannot be written to
// collide on purpose.
#include <cstdint>
#include <cstring>
#include <string>

namespace vesk::graph {

inline uint64_t mix64(uint64_t z) {
	z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
	z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
	return z ^ (z >> 31);
}

// A fixed-width value's bytes (up to 16).
template <size_t Size>
uint64_t fixed_hash(const char *bytes, uint64_t key) {
	static_assert(Size <= 16);
	uint64_t words[2] = {0, 0};
	std::memcpy(words, bytes, Size);
	uint64_t h = mix64(key ^ words[0]);
	if constexpr (Size > 8) {
		h = mix64(h ^ words[1]);
	}
	return h;
}

// A longer run of bytes (at least 8) by whole words, the last one overlapping the one before.
inline uint64_t long_hash(const char *bytes, size_t size, uint64_t key) {
	uint64_t h = key ^ (static_cast<uint64_t>(size) * 0x9E3779B97F4A7C15ull);
	uint64_t word;
	for (size_t at = 0; at + 8 < size; at += 8) {
		std::memcpy(&word, bytes + at, 8);
		h = mix64(h ^ word);
	}
	std::memcpy(&word, bytes + size - 8, 8);
	return mix64(h ^ word);
}

// NULL, apart from every value.
inline uint64_t null_hash(uint64_t key) {
	return mix64(key ^ 0x6A09E667F3BCC909ull) ^ 0xA5A5A5A5A5A5A5A5ull;
}

struct RowPrint {
	uint64_t rows = 0;
	uint64_t sum = 0;
	bool unreadable = false; // a column of a type no print reads: the relation has no version

	// A row's hash: its values folded in column order from the key, so (a, b) and (b, a) differ.
	void add(uint64_t row) {
		++rows;
		sum += row;
	}
	void merge(const RowPrint &other) {
		rows += other.rows;
		sum += other.sum;
		unreadable = unreadable || other.unreadable;
	}
	std::string text() const {
		return std::to_string(rows) + ":" + std::to_string(sum);
	}
};

} // namespace vesk::graph
