/*
 * Copies, compares and destroys trees of nodes, and builds the leaves and branches they are made
 * of. The three walks keep their own list of pending nodes instead of recursing, so a deeply
 * nested tree cannot exhaust the call stack. The leaf builders turn a value into text and end in
 * constant_leaf, which stores that text as given, so quoting is done before it. parameter_marker
 * and parameter_marker_name are inverses and share one rule for names, which text_leaf relies on
 * to tell text from a marker.
 */
#include "vesk/nodetext/node.hpp"

#include "vesk/common/error.hpp"
#include "vesk/common/sql_text.hpp"

#include <charconv>
#include <cmath>

namespace vesk::nodetext {

namespace {

// The node without its children.
Node shallow(const Node &n) {
	Node out(n.kind, n.name, n.value);
	out.comma = n.comma;
	out.offset = n.offset;
	return out;
}

// offset is left out, so equal trees read from different places compare equal. The child counts
// are compared here because operator== then indexes both lists by the first one's size.
bool same_fields(const Node &a, const Node &b) {
	return a.kind == b.kind && a.comma == b.comma && a.name.text == b.name.text && a.value.text == b.value.text &&
	       a.children.size() == b.children.size();
}

bool is_identifier(std::string_view name) {
	if (name.empty() || (name[0] >= '0' && name[0] <= '9')) {
		return false;
	}
	for (char c : name) {
		if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) {
			return false;
		}
	}
	return true;
}

} // namespace

Node::Node(const Node &other) : Node(shallow(other)) {
	// Pointers into a `children` vector stay valid: each vector is filled once, after reserving.
	std::vector<std::pair<const Node *, Node *>> pending{{&other, this}};
	while (!pending.empty()) {
		auto [from, to] = pending.back();
		pending.pop_back();
		to->children.reserve(from->children.size());
		for (const auto &child : from->children) {
			to->children.push_back(shallow(child));
		}
		for (size_t i = 0; i < from->children.size(); ++i) {
			pending.emplace_back(&from->children[i], &to->children[i]);
		}
	}
}

Node &Node::operator=(const Node &other) {
	// The copy is complete before the old children go, so other may be a node inside this very
	// tree.
	if (this != &other) {
		*this = Node(other);
	}
	return *this;
}

Node::~Node() {
	if (children.empty()) {
		return;
	}
	std::vector<Node> pending = std::move(children);
	while (!pending.empty()) {
		// Taken out of the list before its children are added, since push_back may move the list's
		// storage. Each node is then destroyed childless, and its own destructor returns at once.
		Node last = std::move(pending.back());
		pending.pop_back();
		for (auto &child : last.children) {
			pending.push_back(std::move(child));
		}
		last.children.clear(); // only moved-from, childless nodes are left in it
	}
}

bool Node::operator==(const Node &other) const {
	std::vector<std::pair<const Node *, const Node *>> pending{{this, &other}};
	while (!pending.empty()) {
		auto [a, b] = pending.back();
		pending.pop_back();
		if (!same_fields(*a, *b)) {
			return false;
		}
		for (size_t i = 0; i < a->children.size(); ++i) {
			pending.emplace_back(&a->children[i], &b->children[i]);
		}
	}
	return true;
}

// Differs from attached only in setting comma, which operator== compares.
Node branch(Kind kind, Field name, Field value, std::vector<Node> children) {
	Node n(kind, std::move(name), std::move(value));
	n.children = std::move(children);
	n.comma = true;
	return n;
}

Node attached(Kind kind, Field name, Field value, std::vector<Node> children) {
	Node n(kind, std::move(name), std::move(value));
	n.children = std::move(children);
	return n;
}

Node constant_leaf(std::string text_form) {
	return Node(Kind::CONSTANT, "", std::move(text_form));
}

Node text_leaf(std::string_view text) {
	std::string quoted = quote_literal(text);
	// A text shaped like a parameter's marker is written bare: the reader takes a quoted value of
	// that shape for the marker, and a bare value that is no number, date or keyword for its text.
	if (parameter_marker_name(quoted)) {
		return constant_leaf(std::string(text));
	}
	return constant_leaf(std::move(quoted));
}

Node integer_leaf(int64_t value) {
	return constant_leaf(std::to_string(value));
}

Node boolean_leaf(bool value) {
	return constant_leaf(value ? "True" : "False");
}

Node float_leaf(double value) {
	return constant_leaf(float_text(value));
}

Node parameter_leaf(std::string_view name) {
	return constant_leaf(parameter_marker(name));
}

Node list_node(std::vector<Node> members) {
	return branch(Kind::LIST, "", "", std::move(members));
}

std::string float_text(double value) {
	if (std::isnan(value)) {
		return "nan";
	}
	if (std::isinf(value)) {
		return value < 0 ? "-inf" : "inf";
	}
	// The shortest digits that read back, as d.ddde±x; then laid out the way the library prints.
	char buffer[64];
	auto end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific).ptr;
	std::string_view text(buffer, static_cast<size_t>(end - buffer));
	std::string out;
	if (text.front() == '-') {
		out.push_back('-');
		text.remove_prefix(1);
	}
	size_t e = text.find('e');
	int exponent = 0;
	// from_chars takes a minus sign but no plus, so a plus is stepped over.
	std::from_chars(text.data() + e + 1 + (text[e + 1] == '+'), text.data() + text.size(), exponent);
	std::string digits(text.substr(0, 1));
	if (e > 1) {
		digits += text.substr(2, e - 2);
	}
	if (exponent >= -4 && exponent <= 15) {
		if (exponent < 0) {
			out += "0.";
			out.append(static_cast<size_t>(-exponent - 1), '0');
			out += digits;
			return out;
		}
		size_t whole = static_cast<size_t>(exponent) + 1;
		if (digits.size() <= whole) {
			out += digits;
			out.append(whole - digits.size(), '0');
			// Keeps a whole number apart from integer_leaf's text: 1500 has digits 15 and whole 4,
			// and becomes 1500.0.
			out += ".0";
			return out;
		}
		out.append(digits, 0, whole);
		out += '.';
		out.append(digits, whole);
		return out;
	}
	out += digits[0];
	if (digits.size() > 1) {
		out += '.';
		out.append(digits, 1);
	}
	out += exponent < 0 ? "e-" : "e+";
	std::string power = std::to_string(exponent < 0 ? -exponent : exponent);
	// The exponent has at least two digits, as in 1e-05.
	if (power.size() < 2) {
		out += '0';
	}
	out += power;
	return out;
}

std::string parameter_marker(std::string_view name) {
	if (!is_identifier(name)) {
		throw EngineError("vesk: parameter name \"" + std::string(name) +
		                  "\" is not an identifier, so its marker would read as a text literal");
	}
	return std::string(kParameterMarkerPrefix) + std::string(name) + std::string(kParameterMarkerSuffix);
}

std::optional<std::string> parameter_marker_name(std::string_view text) {
	// The length must exceed both parts together: that rules out an empty name, keeps prefix and
	// suffix from sharing characters and keeps the length taken below from wrapping.
	if (text.size() <= kParameterMarkerPrefix.size() + kParameterMarkerSuffix.size() ||
	    !text.starts_with(kParameterMarkerPrefix) || !text.ends_with(kParameterMarkerSuffix)) {
		return std::nullopt;
	}
	auto name = text.substr(kParameterMarkerPrefix.size(),
	                        text.size() - kParameterMarkerPrefix.size() - kParameterMarkerSuffix.size());
	if (!is_identifier(name)) {
		return std::nullopt;
	}
	return std::string(name);
}

} // namespace vesk::nodetext
