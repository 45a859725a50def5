/*
 * Writes a tree as text in one pass over an explicit stack, so depth costs heap and not call
 * frames. write_head puts out a node's bracket, kind and fields once it is pushed; the loop in
 * write_node_text then pushes its children in order and adds the "]" when none are left. The same
 * stack gives refuse the path for its message, so a node must be on it before write_head runs.
 */
#include "vesk/nodetext/write.hpp"

#include "vesk/common/error.hpp"
#include "vesk/nodetext/path.hpp"
#include "vesk/nodetext/percent.hpp"

namespace vesk::nodetext {

namespace {

struct Open {
	const Node *node;
	size_t next = 0; // the next child to write
};

std::string path_of(const std::vector<Open> &open) {
	NodePath path;
	for (size_t i = 0; i < open.size(); ++i) {
		if (i == 0) {
			path.root(open[i].node->kind);
		} else {
			// The parent's next is already past the child being written: at next = 2 it is writing
			// child 1.
			path.child(open[i].node->kind, open[i - 1].next - 1);
		}
	}
	return path.text();
}

[[noreturn]] void refuse(const std::vector<Open> &open, const std::string &what) {
	throw EngineError("vesk: cannot write node text: " + what + " (path " + path_of(open) + ")");
}

void write_field(std::string &out, const Field &field, const char *which, const std::vector<Open> &open) {
	if (field.text.find('\0') != std::string::npos) {
		refuse(open, std::string("the ") + which + " field holds NUL");
	}
	if (invalid_utf8_at(field.text) != std::string::npos) {
		refuse(open, std::string("the ") + which + " field is not valid UTF-8");
	}
	if (!field.plain) {
		out += escape(field.text);
		return;
	}
	// Unescaped, a comma or bracket would be taken as syntax and a "%" as the start of an escape.
	auto bad = field.text.find_first_of(",[]%");
	if (bad != std::string::npos) {
		refuse(open, std::string("the plain ") + which + " field \"" + field.text + "\" holds '" + field.text[bad] +
		                 "', which would not read back");
	}
	out += field.text;
}

void write_head(std::string &out, const std::vector<Open> &open) {
	const Node &n = *open.back().node;
	if (n.kind < 0) {
		refuse(open, "negative kind " + std::to_string(n.kind));
	}
	out += '[';
	out += std::to_string(n.kind);
	out += ',';
	write_field(out, n.name, "name", open);
	out += ',';
	write_field(out, n.value, "value", open);
	if (n.comma) {
		out += ',';
	}
}

} // namespace

std::string write_node_text(const Node &root) {
	std::string out;
	std::vector<Open> open{{&root}};
	size_t nodes = 1;
	write_head(out, open);
	while (!open.empty()) {
		Open &top = open.back();
		if (top.next == top.node->children.size()) {
			out += ']';
			open.pop_back();
		} else {
			// Taken before the push below, which may reallocate the stack and leave top dangling.
			// Both limits are checked with the parent still on top, so their messages carry the
			// parent's path.
			const Node *child = &top.node->children[top.next++];
			if (open.size() == kMaxNesting) {
				refuse(open, "nesting deeper than " + std::to_string(kMaxNesting));
			}
			if (++nodes > kMaxNodes) {
				refuse(open, "more than " + std::to_string(kMaxNodes) + " nodes");
			}
			open.push_back({child});
			write_head(out, open);
		}
		if (out.size() > kMaxTextBytes) {
			// After the last "]" the stack is empty, so the root is put back to give the message a
			// path.
			refuse(open.empty() ? std::vector<Open>{{&root}} : open,
			       "text longer than " + std::to_string(kMaxTextBytes) + " bytes");
		}
	}
	return out;
}

} // namespace vesk::nodetext
