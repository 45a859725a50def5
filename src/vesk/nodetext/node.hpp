#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vesk/nodetext/kinds.hpp"

namespace vesk::nodetext {

// A name or value field, as decoded text. `plain` is how the writer spells it: as it stands (a
// fixed token such as "=" or "IS NOT NULL", or one of the few plain-text fields) instead of
// percent-encoded. Both spellings read back as the same text, so equality ignores it; the reader
// sets it when the text it read was spelled that way, so writing gives the same text back.
struct Field {
	std::string text;
	bool plain = false;

	Field() = default;
	Field(std::string t, bool is_plain = false) : text(std::move(t)), plain(is_plain) {
	}
	Field(const char *t) : text(t) {
	}
};

// A fixed token or plain-text field: written as it stands.
inline Field token(std::string text) {
	return Field(std::move(text), true);
}

// One node of node text. Trees can be as deep as the reader allows, so copying, comparing and
// destroying one walk it with an explicit stack instead of recursing.
struct Node {
	int kind = 0;
	Field name;
	Field value;
	std::vector<Node> children;
	// Whether a third comma follows the value, as in "[26,,,]" or "[2,=,,[5,,1][5,,1]]". Without it
	// the node is a leaf ("[5,,1]") or its children follow the value directly ("[0,p,Person[5,,1]]").
	bool comma = false;
	// Byte offset of the node's "[" in the text it was read from; 0 for a node built in code.
	size_t offset = 0;

	Node() = default;
	// A leaf; `branch` and `attached` make nodes with children.
	Node(int kind, Field name, Field value) : kind(kind), name(std::move(name)), value(std::move(value)) {
	}
	Node(Kind kind, Field name, Field value) : Node(number(kind), std::move(name), std::move(value)) {
	}
	Node(const Node &other);
	Node(Node &&) noexcept = default;
	Node &operator=(const Node &other);
	Node &operator=(Node &&) noexcept = default;
	~Node();

	// Same kind, field texts, comma and children; spelling and offsets are not compared.
	bool operator==(const Node &other) const;

	bool is(Kind k) const {
		return kind == number(k);
	}
};

// Children given in braces are copied, since an initializer list holds constants: a deep tree is
// built by moving its children into the vector.
//
// A node of the usual comma form: "[kind,name,value," children "]", also with no children.
Node branch(Kind kind, Field name, Field value, std::vector<Node> children);
// A node whose children follow its value directly: "[kind,name,value" children "]".
Node attached(Kind kind, Field name, Field value, std::vector<Node> children);

// The value leaves: CONSTANT nodes with an empty name, and LIST nodes.
Node constant_leaf(std::string text_form);  // any other value, by its text form: [5,,2024-01-02]
Node text_leaf(std::string_view text);      // a text, as an SQL literal: [5,,%27abc%27]; bare when it
                                            // has the shape of a parameter marker
Node integer_leaf(int64_t value);           // [5,,-3]
Node boolean_leaf(bool value);              // [5,,True]
Node float_leaf(double value);              // shortest round-trip text: 1.5, 1e-05, 1e%2B16, inf, nan
Node parameter_leaf(std::string_view name); // [5,,%27__VESK_PARAM_p__%27]
Node list_node(std::vector<Node> members);  // [26,,,...]

// The text of a float as the library writes it: the shortest that reads back, positional when the
// decimal exponent is between -4 and 15 ("1.5", "2.0", "0.0001", "-0.0"), else scientific with a
// signed exponent of two digits at least ("1e-05", "1.5e+16").
std::string float_text(double value);

// "'__VESK_PARAM_<name>__'"; throws EngineError for a name that is not an identifier, which the
// reader would not take for a marker.
std::string parameter_marker(std::string_view name);
// The name in a parameter marker, or nullopt when `text` is not exactly one.
std::optional<std::string> parameter_marker_name(std::string_view text);

} // namespace vesk::nodetext
