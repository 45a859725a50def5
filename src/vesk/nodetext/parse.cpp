#include "vesk/nodetext/parse.hpp"

#include "vesk/nodetext/path.hpp"
#include "vesk/nodetext/percent.hpp"

#include <vector>

namespace vesk::nodetext {

namespace {

std::string message(const std::string &what, size_t offset, const std::string &path) {
	std::string out = "vesk compile error: " + what + " (at offset " + std::to_string(offset);
	if (!path.empty()) {
		out += ", path " + path;
	}
	return out + ")";
}

std::string shown_byte(char c) {
	auto u = static_cast<unsigned char>(c);
	if (u >= 0x20 && u < 0x7F) {
		return std::string("'") + c + "'";
	}
	constexpr char kHex[] = "0123456789abcdef";
	return std::string("byte \\x") + kHex[u >> 4] + kHex[u & 15];
}

class Reader {
public:
	explicit Reader(std::string_view text) : text_(text) {
	}

	Node read() {
		if (text_.size() > kMaxTextBytes) {
			fail("text longer than " + std::to_string(kMaxTextBytes) + " bytes", kMaxTextBytes);
		}
		expect_open();
		open_node();
		while (true) {
			if (at_end()) {
				fail("unexpected end of text", pos_);
			}
			char c = text_[pos_];
			if (c == '[') {
				open_node();
			} else if (c == ']') {
				++pos_;
				if (close_node()) {
					if (!at_end()) {
						fail("trailing text after the root node", pos_);
					}
					return std::move(root_);
				}
			} else {
				fail("unexpected " + shown_byte(c) + " where a child node or ']' must stand", pos_);
			}
		}
	}

private:
	bool at_end() const {
		return pos_ >= text_.size();
	}

	[[noreturn]] void fail(const std::string &what, size_t offset) const {
		NodePath path;
		for (size_t i = 0; i < open_.size(); ++i) {
			if (i == 0) {
				path.root(open_[i].kind);
			} else {
				path.child(open_[i].kind, open_[i - 1].children.size());
			}
		}
		throw NodeTextError(what, offset, path.text());
	}

	void expect_open() {
		if (at_end()) {
			fail("unexpected end of text", pos_);
		}
		if (text_[pos_] != '[') {
			fail("expected '[' to open a node, found " + shown_byte(text_[pos_]), pos_);
		}
	}

	// At a "[": reads the kind and both fields, then the form of what follows.
	void open_node() {
		if (open_.size() == kMaxNesting) {
			fail("nesting deeper than " + std::to_string(kMaxNesting), pos_);
		}
		if (++nodes_ > kMaxNodes) {
			fail("more than " + std::to_string(kMaxNodes) + " nodes", pos_);
		}
		Node node;
		node.offset = pos_++;
		node.kind = read_kind();
		open_.push_back(std::move(node));
		Node &n = open_.back();
		n.name = read_field(",", true);
		++pos_; // the ","
		n.value = read_field(",[]", false);
		// After the value: "," for the comma form, "]" for a leaf, "[" for a first attached child.
		if (text_[pos_] == ',') {
			n.comma = true;
			++pos_;
		}
	}

	int read_kind() {
		size_t start = pos_;
		int kind = 0;
		while (!at_end() && text_[pos_] >= '0' && text_[pos_] <= '9') {
			if (pos_ - start == 9) {
				fail("kind is out of range", start);
			}
			kind = kind * 10 + (text_[pos_] - '0');
			++pos_;
		}
		if (at_end()) {
			fail("unexpected end of text", pos_);
		}
		if (pos_ == start) {
			fail("kind is not a decimal number: found " + shown_byte(text_[pos_]), pos_);
		}
		if (text_[start] == '0' && pos_ - start > 1) {
			fail("kind has a leading zero", start);
		}
		if (text_[pos_] != ',') {
			fail("unexpected " + shown_byte(text_[pos_]) + " after the kind", pos_);
		}
		++pos_;
		return kind;
	}

	// Cuts a field at the first of `ends`, then decodes it. The name ends only at ",", and may not
	// hold the brackets the value ends at.
	Field read_field(std::string_view ends, bool is_name) {
		size_t start = pos_;
		while (!at_end() && ends.find(text_[pos_]) == std::string_view::npos) {
			if (is_name && (text_[pos_] == '[' || text_[pos_] == ']')) {
				fail(std::string("'") + text_[pos_] + "' in a name field", pos_);
			}
			++pos_;
		}
		if (at_end()) {
			fail("unexpected end of text", pos_);
		}
		return decode(start, pos_, is_name ? "name" : "value");
	}

	Field decode(size_t start, size_t end, const char *which) {
		std::string_view raw = text_.substr(start, end - start);
		Field field;
		field.text.reserve(raw.size());
		bool escaped = false, encodable = false;
		for (size_t i = 0; i < raw.size(); ++i) {
			const size_t at = start + i;
			char c = raw[i];
			if (c == '%') {
				int hi = i + 2 < raw.size() ? hex_value(raw[i + 1]) : -1;
				int lo = hi >= 0 ? hex_value(raw[i + 2]) : -1;
				if (lo < 0) {
					fail("invalid percent escape", at);
				}
				c = static_cast<char>(hi * 16 + lo);
				escaped = true;
				i += 2;
			} else if (!escape_keeps(c)) {
				encodable = true;
			}
			if (c == '\0') {
				fail(std::string("NUL in the ") + which + " field", at);
			}
			field.text.push_back(c);
		}
		if (auto bad = invalid_utf8_at(field.text); bad != std::string::npos) {
			fail(std::string("invalid UTF-8 in the ") + which + " field", start + raw_offset(raw, bad));
		}
		// Written back plain only when that is how it was spelled and escaping would change it.
		field.plain = !escaped && encodable;
		return field;
	}

	// Where the decoded byte `index` of a field came from in its raw text.
	static size_t raw_offset(std::string_view raw, size_t index) {
		size_t at = 0;
		for (size_t decoded = 0; decoded < index; ++decoded) {
			at += raw[at] == '%' ? 3 : 1;
		}
		return at;
	}

	// The node is complete; returns true when it was the root.
	bool close_node() {
		Node done = std::move(open_.back());
		open_.pop_back();
		if (open_.empty()) {
			root_ = std::move(done);
			return true;
		}
		open_.back().children.push_back(std::move(done));
		return false;
	}

	std::string_view text_;
	size_t pos_ = 0;
	size_t nodes_ = 0;
	std::vector<Node> open_; // the nodes being read, outermost first
	Node root_;
};

} // namespace

NodeTextError::NodeTextError(const std::string &what, size_t offset, const std::string &path)
    : EngineError(message(what, offset, path)), offset_(offset) {
}

Node parse_node_text(std::string_view text) {
	return Reader(text).read();
}

} // namespace vesk::nodetext
