/*
 * Turns field text into percent escapes and back, and finds where bytes stop being valid UTF-8.
 * escape asks escape_keeps about each byte; percent_decode reads two digits through hex_value,
 * whose -1 marks a bad escape. The functions share no state, and percent_decode does not look at
 * what it produces: it can return NUL or broken UTF-8, which a caller that minds has to test for,
 * the latter with invalid_utf8_at.
 */
#include "vesk/nodetext/percent.hpp"

#include "vesk/common/error.hpp"

namespace vesk {

int hex_value(char c) {
	if (c >= '0' && c <= '9') {
		return c - '0';
	}
	if (c >= 'a' && c <= 'f') {
		return c - 'a' + 10;
	}
	if (c >= 'A' && c <= 'F') {
		return c - 'A' + 10;
	}
	return -1;
}

bool escape_keeps(char c) {
	return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
	       c == '-' || c == '~' || c == '/';
}

std::string escape(std::string_view text) {
	constexpr char kUpperHex[] = "0123456789ABCDEF";
	std::string out;
	out.reserve(text.size());
	for (char c : text) {
		if (escape_keeps(c)) {
			out.push_back(c);
		} else {
			// Unsigned first: where char is signed, a byte above 0x7F would shift to a negative
			// index.
			auto byte = static_cast<unsigned char>(c);
			out.push_back('%');
			out.push_back(kUpperHex[byte >> 4]);
			out.push_back(kUpperHex[byte & 15]);
		}
	}
	return out;
}

std::string percent_decode(std::string_view text) {
	std::string out;
	out.reserve(text.size());
	for (size_t i = 0; i < text.size(); ++i) {
		if (text[i] != '%') {
			out.push_back(text[i]);
			continue;
		}
		// Both digits must lie inside the text: "%2C" gives 2 * 16 + 12 = 44, a comma, while a
		// final "%2" leaves hi at -1 and is refused.
		int hi = i + 2 < text.size() ? hex_value(text[i + 1]) : -1;
		int lo = hi >= 0 ? hex_value(text[i + 2]) : -1;
		if (lo < 0) {
			throw EngineError("vesk: bad percent escape at byte " + std::to_string(i));
		}
		out.push_back(static_cast<char>(hi * 16 + lo));
		i += 2;
	}
	return out;
}

size_t invalid_utf8_at(std::string_view text) {
	size_t i = 0;
	while (i < text.size()) {
		auto c = static_cast<unsigned char>(text[i]);
		size_t length;
		unsigned char low = 0x80, high = 0xBF; // the range of the second byte
		if (c < 0x80) {
			++i;
			continue;
		} else if (c >= 0xC2 && c <= 0xDF) {
			length = 2;
		} else if (c >= 0xE0 && c <= 0xEF) {
			length = 3;
			low = c == 0xE0 ? 0xA0 : 0x80;  // no overlong form
			high = c == 0xED ? 0x9F : 0xBF; // no surrogate
		} else if (c >= 0xF0 && c <= 0xF4) {
			length = 4;
			low = c == 0xF0 ? 0x90 : 0x80;  // no overlong form
			high = c == 0xF4 ? 0x8F : 0xBF; // nothing above U+10FFFF
		} else {
			return i;
		}
		// A sequence cut off by the end is reported at its lead byte.
		if (i + length > text.size()) {
			return i;
		}
		for (size_t k = 1; k < length; ++k) {
			auto b = static_cast<unsigned char>(text[i + k]);
			if (b < (k == 1 ? low : 0x80) || b > (k == 1 ? high : 0xBF)) {
				return i;
			}
		}
		i += length;
	}
	return std::string_view::npos;
}

} // namespace vesk
