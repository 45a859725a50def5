#include "vesk/nodetext/path.hpp"

#include "vesk/nodetext/kinds.hpp"

namespace vesk::nodetext {

namespace {
std::string shown_kind(int kind) {
	auto name = kind_name(kind);
	return name ? std::string(*name) : std::to_string(kind);
}
} // namespace

void NodePath::root(int kind) {
	text_ = shown_kind(kind);
}

void NodePath::child(int kind, size_t index) {
	// Appended piece by piece: GCC 12 warns wrongly on chains of operator+ over temporaries.
	text_ += '/';
	text_ += shown_kind(kind);
	text_ += '[';
	text_ += std::to_string(index);
	text_ += ']';
}

} // namespace vesk::nodetext
