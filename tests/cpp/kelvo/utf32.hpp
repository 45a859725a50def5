/*
 * Converts between UTF-8 bytes and UTF-32 code points: u32 decodes one lead byte at a time and u8
 * encodes each code point back in one to four bytes.
 */
#pragma once
// Cases are written in UTF-8 and compared in UTF-8, so a failure prints readable text.
#include <string>
#include <string_view>

namespace kelvo_test {

inline std::u32string u32(std::string_view s) {
	std::u32string out;
	for (size_t i = 0; i < s.size();) {
		auto b = static_cast<unsigned char>(s[i]);
		int n = b < 0x80 ? 1 : b < 0xe0 ? 2 : b < 0xf0 ? 3 : 4;
		// The shift leaves the lead byte's payload bits: 0x1f for two bytes, 0x0f for three, 0x07
		// for four. So e2 82 ac starts as 2, becomes 0x82, then 0x20ac.
		char32_t c = n == 1 ? b : b & (0x7f >> n);
		for (int k = 1; k < n; ++k) {
			c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
		}
		out.push_back(c);
		i += n;
	}
	return out;
}

inline std::string u8(std::u32string_view s) {
	std::string out;
	for (char32_t c : s) {
		if (c < 0x80) {
			out += static_cast<char>(c);
		} else if (c < 0x800) {
			out += static_cast<char>(0xc0 | (c >> 6));
			out += static_cast<char>(0x80 | (c & 0x3f));
		} else if (c < 0x10000) {
			out += static_cast<char>(0xe0 | (c >> 12));
			out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
			out += static_cast<char>(0x80 | (c & 0x3f));
		} else {
			out += static_cast<char>(0xf0 | (c >> 18));
			out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
			out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
			out += static_cast<char>(0x80 | (c & 0x3f));
		}
	}
	return out;
}

} // namespace kelvo_test
