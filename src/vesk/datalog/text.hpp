#pragma once
// Small helpers the rule evaluation's files share: node kinds, ASCII case, joined SQL parts.
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/nodetext/kinds.hpp"
#include "vesk/nodetext/node.hpp"

namespace vesk::datalog {

inline std::string lower(std::string_view text) {
	std::string out(text);
	for (auto &c : out) {
		c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
	}
	return out;
}

inline std::string upper(std::string_view text) {
	std::string out(text);
	for (auto &c : out) {
		c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
	}
	return out;
}

inline std::string join(const std::vector<std::string> &parts, const char *sep) {
	std::string out;
	for (size_t i = 0; i < parts.size(); ++i) {
		out += (i ? sep : "") + parts[i];
	}
	return out;
}

} // namespace vesk::datalog
