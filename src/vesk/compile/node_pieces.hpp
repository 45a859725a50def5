#pragma once
// Two small pieces several stages of a block's compile read alike.
#include "vesk/nodetext/node.hpp"

#include <string>
#include <vector>

namespace vesk::compile {

// The node an alias chain names.
inline const nodetext::Node &unaliased(const nodetext::Node &n) {
	const nodetext::Node *p = &n;
	while (p->is(nodetext::Kind::ALIAS) && p->children.size() == 1) {
		p = &p->children[0];
	}
	return *p;
}

inline std::string join(const std::vector<std::string> &parts, const char *sep) {
	std::string out;
	for (size_t i = 0; i < parts.size(); ++i) {
		out += (i ? sep : "") + parts[i];
	}
	return out;
}

} // namespace vesk::compile
