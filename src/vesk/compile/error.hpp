#pragma once
#include <string>
#include <string_view>

#include "vesk/common/error.hpp"
#include "vesk/nodetext/node.hpp"

namespace vesk::compile {

using nodetext::Node;

// A refusal anchored at the node it is about. The compile's entry turns it into the engine's
// message, which names the node's kind, name, offset and path in the text.
class NodeError : public EngineError {
public:
	NodeError(const Node &node, std::string what, std::string construct)
	    : EngineError(what), node_(&node), what_(std::move(what)), construct_(std::move(construct)) {
	}
	const Node &node() const {
		return *node_;
	}
	const std::string &what_text() const {
		return what_;
	}
	const std::string &construct() const {
		return construct_;
	}

private:
	const Node *node_;
	std::string what_;
	std::string construct_;
};

// Throws NodeError; `construct` names the shape when the kind's name would say too little.
[[noreturn]] void fail(const Node &node, const std::string &what, const std::string &construct = {});

// "vesk compile error: <what> (<construct> '<name>' at offset <n>, path <path>)"; the path is
// found by walking `root` to the node.
std::string error_message(const Node &root, const NodeError &error);

// A name as messages show it: control bytes as \xNN, at most 80 characters.
std::string shown(std::string_view name);

// Bounds the compiler's own recursion over expressions (the parser's nesting limit is higher).
class DepthGuard {
public:
	DepthGuard(size_t &depth, const Node &node);
	~DepthGuard() {
		--depth_;
	}
	DepthGuard(const DepthGuard &) = delete;
	DepthGuard &operator=(const DepthGuard &) = delete;

private:
	size_t &depth_;
};

inline constexpr size_t kMaxExpressionDepth = 2000;

} // namespace vesk::compile
