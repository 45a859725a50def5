#pragma once
// The word hash of hashed text features. The library encodes text with it when a transformer is
// fitted and the engine when it rebuilds those features, so both must come from this one header.
#include <cstdint>
#include <string_view>

namespace vesk::infer {

// djb2 over the word's UTF-8 bytes, each byte taken as a signed char (so "é" differs from an
// unsigned reading), kept to 32 bits and returned as a signed 32-bit value.
constexpr std::int32_t word_hash(std::string_view utf8) {
	std::uint32_t h = 5381;
	for (char ch : utf8) {
		auto c = static_cast<std::int32_t>(static_cast<signed char>(ch));
		h = h * 33u + static_cast<std::uint32_t>(c);
	}
	return static_cast<std::int32_t>(h);
}

// The hash's bucket among `buckets` (never 0): the remainder with the divisor's sign, so a
// negative hash still lands in [0, buckets).
constexpr std::int64_t hash_bucket(std::int32_t hash, std::int64_t buckets) {
	std::int64_t r = static_cast<std::int64_t>(hash) % buckets;
	return (r != 0 && ((r < 0) != (buckets < 0))) ? r + buckets : r;
}

// The names the feature rebuild reads with.
constexpr std::int32_t djb2_hash_word(std::string_view utf8) {
	return word_hash(utf8);
}
constexpr std::int64_t text_hash_bucket(std::string_view utf8, std::int64_t vocab_size) {
	return hash_bucket(word_hash(utf8), vocab_size);
}

static_assert(word_hash("abc") == 193485963 && hash_bucket(word_hash("abc"), 16) == 11);
static_assert(word_hash("abcdef") == -246887558 && hash_bucket(word_hash("abcdef"), 16) == 10);
static_assert(word_hash("") == 5381 && word_hash("\xC3\xA9") == 5857809);

} // namespace vesk::infer
