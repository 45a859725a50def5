#pragma once
// UTF-8 both ways, for text the engine decodes (JSON escapes, the tokeniser).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::infer {

inline void append_utf8(std::string &out, uint32_t cp) {
	if (cp < 0x80) {
		out += char(cp);
	} else if (cp < 0x800) {
		out += char(0xc0 | (cp >> 6));
		out += char(0x80 | (cp & 0x3f));
	} else if (cp < 0x10000) {
		out += char(0xe0 | (cp >> 12));
		out += char(0x80 | ((cp >> 6) & 0x3f));
		out += char(0x80 | (cp & 0x3f));
	} else {
		out += char(0xf0 | (cp >> 18));
		out += char(0x80 | ((cp >> 12) & 0x3f));
		out += char(0x80 | ((cp >> 6) & 0x3f));
		out += char(0x80 | (cp & 0x3f));
	}
}

// The code points of valid UTF-8 (DuckDB's text always is); a cut last sequence ends early.
inline std::vector<uint32_t> code_points(std::string_view s) {
	std::vector<uint32_t> out;
	out.reserve(s.size());
	for (size_t i = 0; i < s.size();) {
		const auto b = static_cast<unsigned char>(s[i]);
		size_t n = b < 0x80 ? 1 : b < 0xe0 ? 2 : b < 0xf0 ? 3 : 4;
		n = n < s.size() - i ? n : s.size() - i;
		uint32_t cp = n == 1 ? b : n == 2 ? (b & 0x1f) : n == 3 ? (b & 0x0f) : (b & 0x07);
		for (size_t k = 1; k < n; ++k) {
			cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
		}
		out.push_back(cp);
		i += n;
	}
	return out;
}

} // namespace vesk::infer
