#pragma once
// The word hash of hashed text features. The library's transformer and the engine's feature
// rebuild both include this header, so a network trained on one side reads the same buckets on
// the other.
#include <cstdint>
#include <string_view>

namespace vesk::infer {

// djb2 over the word's UTF-8 bytes, each byte taken as a signed char, kept in 32 bits and read
// back as a signed 32-bit value.
inline int32_t djb2_hash_word(std::string_view utf8) {
	uint32_t h = 5381;
	for (char ch : utf8) {
		const int32_t c = static_cast<int8_t>(static_cast<unsigned char>(ch));
		h = h * 33u + static_cast<uint32_t>(c);
	}
	return static_cast<int32_t>(h);
}

// The hash modulo vocab_size with the divisor's sign, so always in [0, vocab_size).
inline int64_t text_hash_bucket(std::string_view utf8, int64_t vocab_size) {
	const int64_t r = static_cast<int64_t>(djb2_hash_word(utf8)) % vocab_size;
	return r < 0 ? r + vocab_size : r;
}

} // namespace vesk::infer
