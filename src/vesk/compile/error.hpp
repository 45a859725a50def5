#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "vesk/common/error.hpp"
#include "vesk/nodetext/node.hpp"

namespace vesk::compile {

using nodetext::Node;

// A refusal anchored at the node it is about. The compile's entry turns it into the engine's
// message, which names the node's kind, name, offset and path in the text. It keeps what it
// names, not the node: the node may be a working copy gone by the time the message is made.
class NodeError : public EngineError {
public:
	NodeError(const Node &node, std::string what, std::string construct)
	    : EngineError(what), kind_(node.kind), name_(node.name.text), offset_(node.offset), what_(std::move(what)),
	      construct_(std::move(construct)) {
	}
	int kind() const {
		return kind_;
	}
	const std::string &name() const {
		return name_;
	}
	size_t offset() const {
		return offset_;
	}
	const std::string &what_text() const {
		return what_;
	}
	const std::string &construct() const {
		return construct_;
	}

private:
	int kind_;
	std::string name_;
	size_t offset_;
	std::string what_;
	std::string construct_;
};

// Throws NodeError; `construct` names the shape when the kind's name would say too little.
[[noreturn]] void fail(const Node &node, const std::string &what, const std::string &construct = {});

// "vesk compile error: <what> (<construct> '<name>' at offset <n>, path <path>)"; the path is
// that of the node of `root` that opens at that offset.
std::string error_message(const Node &root, const NodeError &error);

// What error_message wrote, read back from a message that holds it (DuckDB puts its own words
// before it): the library says where the refusal is in the terms of the query its user wrote.
struct Refusal {
	std::string what;
	std::string construct;
	std::string path; // empty when the message named none
};
std::optional<Refusal> read_error_message(std::string_view message);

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
