#include "vesk/nodetext/percent.hpp"

#include "vesk/common/error.hpp"

namespace vesk {

namespace {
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
} // namespace

std::string percent_decode(std::string_view text) {
	std::string out;
	out.reserve(text.size());
	for (size_t i = 0; i < text.size(); ++i) {
		if (text[i] != '%') {
			out.push_back(text[i]);
			continue;
		}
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

} // namespace vesk
