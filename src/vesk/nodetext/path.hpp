#pragma once
#include <cstddef>
#include <string>

namespace vesk::nodetext {

// Builds the path that messages name a node by: "QUERY/FILTERS[1]/OPERATION[0]", the root by its
// kind, every other node by its kind and its position among its parent's children.
class NodePath {
public:
	void root(int kind);
	void child(int kind, size_t index);
	std::string text() const {
		return text_;
	}

private:
	std::string text_;
};

} // namespace vesk::nodetext
