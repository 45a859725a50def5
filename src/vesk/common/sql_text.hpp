#pragma once
#include <string>
#include <string_view>

namespace vesk {

// Every identifier the engine writes goes through here: double quotes, embedded ones doubled.
std::string quote_identifier(std::string_view name);
// Single-quoted SQL string literal, embedded quotes doubled.
std::string quote_literal(std::string_view text);

} // namespace vesk
