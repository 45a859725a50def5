#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace vesk::compile {

// A CONSTANT's value in expression position, classified and written anew: nothing of it reaches
// the SQL as received except validated digits, dates and parameter markers.
struct Literal {
	enum class Class { Marker, Text, Integer, Decimal, Float, Boolean, Null, Temporal };
	Class kind = Class::Null;
	std::string sql;
	std::string marker; // Class::Marker: the parameter's name
	std::string text;   // Class::Text: the content; Integer/Decimal: the digits as received
	bool truth = false; // Class::Boolean
};

// Classifies a decoded CONSTANT value; nullopt for a text that starts with "'" but is not one
// well-formed SQL text literal (the caller names the node).
std::optional<Literal> read_literal(std::string_view value);

// The SQL text literal for `content`: quotes doubled, or decode(unhex('...')) when the content
// holds something the library's text fix-ups would read as code.
std::string text_literal(std::string_view content);

// Whether `text` is a decimal integer without sign.
bool is_digits(std::string_view text);
// Whether `text` is an SQL identifier of letters, digits and "_" not starting with a digit.
bool is_identifier(std::string_view text);

} // namespace vesk::compile
