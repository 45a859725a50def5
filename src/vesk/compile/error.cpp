/*
 * Throws refusals tied to a node, writes each as one line of text, and parses that text back into
 * its parts. The thrown error carries the node's kind, name and offset but no path, so
 * error_message walks the tree from the root again to find one. read_error_message depends on the
 * exact separators that error_message writes, so the two have to change together. DepthGuard
 * raises its own refusal through the same fail.
 */
#include "vesk/compile/error.hpp"

#include "vesk/nodetext/kinds.hpp"
#include "vesk/nodetext/path.hpp"

#include <utility>
#include <vector>

namespace vesk::compile {

void fail(const Node &node, const std::string &what, const std::string &construct) {
	throw NodeError(node, what, construct);
}

std::string shown(std::string_view name) {
	constexpr char kHex[] = "0123456789abcdef";
	std::string out;
	size_t chars = 0;
	for (size_t i = 0; i < name.size(); ++i) {
		auto u = static_cast<unsigned char>(name[i]);
		// Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted, so the cut
		// falls before the start of the 81st character and not inside one.
		if ((u & 0xC0) != 0x80 && ++chars > 80) {
			out += "\xE2\x80\xA6"; // an ellipsis
			break;
		}
		if (u < 0x20 || u == 0x7F) {
			out += "\\x";
			out.push_back(kHex[u >> 4]);
			out.push_back(kHex[u & 15]);
		} else {
			out.push_back(name[i]);
		}
	}
	return out;
}

namespace {

// The path of the node of that kind opening at `offset`, by an explicit walk.
std::string path_of(const Node &root, int kind, size_t offset) {
	auto is_target = [&](const Node *n) { return n->kind == kind && n->offset == offset; };
	struct Frame {
		const Node *node;
		size_t next;
	};
	std::vector<Frame> stack{{&root, 0}};
	// The loop below tests only children as it pushes them, so the root needs its own test.
	if (is_target(&root)) {
		nodetext::NodePath path;
		path.root(root.kind);
		return path.text();
	}
	while (!stack.empty()) {
		auto &top = stack.back();
		if (top.next == top.node->children.size()) {
			stack.pop_back();
			continue;
		}
		// Taken before the push, which may reallocate the stack and leave `top` dangling.
		const Node *child = &top.node->children[top.next++];
		stack.push_back({child, 0});
		if (is_target(child)) {
			nodetext::NodePath path;
			for (size_t i = 0; i < stack.size(); ++i) {
				if (i == 0) {
					path.root(stack[i].node->kind);
				} else {
					// `next` has already moved past the child being visited: a parent on its first
					// child holds 1, and the step is child 0.
					path.child(stack[i].node->kind, stack[i - 1].next - 1);
				}
			}
			return path.text();
		}
	}
	return {};
}

} // namespace

std::string error_message(const Node &root, const NodeError &error) {
	std::string construct = error.construct();
	if (construct.empty()) {
		auto name = nodetext::kind_name(error.kind());
		construct = name ? std::string(*name) : "kind " + std::to_string(error.kind());
	}
	std::string out = "vesk compile error: " + error.what_text() + " (" + construct;
	out += " '" + shown(error.name()) + "' at offset " + std::to_string(error.offset());
	auto path = path_of(root, error.kind(), error.offset());
	if (!path.empty()) {
		out += ", path " + path;
	}
	return out + ")";
}

std::optional<Refusal> read_error_message(std::string_view message) {
	constexpr std::string_view kHead = "vesk compile error: ", kOffset = "' at offset ", kPath = ", path ";
	const size_t head = message.find(kHead);
	const size_t close = message.rfind(')');
	const size_t offset = message.rfind(kOffset, close);
	if (head == std::string_view::npos || close == std::string_view::npos || offset == std::string_view::npos ||
	    offset < head) {
		return std::nullopt;
	}
	Refusal out;
	const size_t path = message.find(kPath, offset);
	if (path != std::string_view::npos && path < close) {
		out.path = std::string(message.substr(path + kPath.size(), close - path - kPath.size()));
	}
	// "<what> (<construct> '<name>": the construct holds no quote and no parenthesis, the name may.
	const size_t body = head + kHead.size();
	// Tried from right to left because the name may hold " (" too. In "bad (COLUMN 'a (b' at
	// offset 5)" the first candidate is the one inside the name; no " '" follows it before the
	// offset, so the search moves on to "(COLUMN".
	for (size_t open = message.rfind(" (", offset); open != std::string_view::npos && open >= body;
	     open = open == 0 ? std::string_view::npos : message.rfind(" (", open - 1)) {
		const size_t quote = message.find(" '", open + 2);
		if (quote == std::string_view::npos || quote > offset) {
			continue;
		}
		std::string_view construct = message.substr(open + 2, quote - open - 2);
		if (construct.empty() || construct.find_first_of("()'") != std::string_view::npos) {
			continue;
		}
		out.what = std::string(message.substr(body, open - body));
		out.construct = std::string(construct);
		return out;
	}
	return std::nullopt;
}

DepthGuard::DepthGuard(size_t &depth, const Node &node) : depth_(depth) {
	// A constructor that throws gets no destructor call, so the count is taken back by hand before
	// fail; otherwise the shared depth would stay one too high.
	if (++depth_ > kMaxExpressionDepth) {
		--depth_;
		fail(node, "expression nested deeper than " + std::to_string(kMaxExpressionDepth) + " levels");
	}
}

} // namespace vesk::compile
