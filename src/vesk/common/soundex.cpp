#include "vesk/common/soundex.hpp"

namespace vesk {

namespace {

// '0' for vowels (they separate equal codes), '-' for H and W (they do not).
char code_of(char upper) {
	static constexpr std::string_view kCodes = "01230120022455012623010202"; // A..Z
	char c = kCodes[upper - 'A'];
	return (upper == 'H' || upper == 'W') ? '-' : c;
}

} // namespace

std::string soundex(std::string_view text) {
	std::string out;
	char last = 0;
	for (char ch : text) {
		char up = (ch >= 'a' && ch <= 'z') ? static_cast<char>(ch - 'a' + 'A') : ch;
		if (up < 'A' || up > 'Z') {
			continue;
		}
		char c = code_of(up);
		if (out.empty()) {
			out.push_back(up);
			last = c;
			continue;
		}
		if (c == '-') {
			continue;
		}
		if (c != '0' && c != last) {
			out.push_back(c);
			if (out.size() == 4) {
				return out;
			}
		}
		last = c;
	}
	if (!out.empty()) {
		out.resize(4, '0');
	}
	return out;
}

} // namespace vesk
