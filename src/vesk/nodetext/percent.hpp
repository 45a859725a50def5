#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace vesk {

// The field encoder of node text: every byte but ASCII letters, digits and "_.-~/" becomes "%"
// and two upper-case hex digits, so an escaped field never holds ",", "[", "]" or a raw "%".
std::string escape(std::string_view text);
// Whether `escape` writes `c` as it stands.
bool escape_keeps(char c);

// The value of one hex digit, either case; -1 for any other byte.
int hex_value(char c);

// Decodes %XX escapes exactly once. Throws EngineError naming the byte offset of a bad escape.
std::string percent_decode(std::string_view text);

// Where `text` stops being valid UTF-8 (the first byte of the bad sequence), or npos. Overlong
// forms, surrogates and code points above U+10FFFF are invalid.
size_t invalid_utf8_at(std::string_view text);

} // namespace vesk
