#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

// Every identifier the engine writes goes through here: double quotes, embedded ones doubled.
std::string quote_identifier(std::string_view name);
// Single-quoted SQL string literal, embedded quotes doubled.
std::string quote_literal(std::string_view text);
// The identity text of several key columns (SQL expressions), as a composite identity's generated
// "id" column holds it: each part as text, "\" and "_" escaped, joined by "_".
std::string composite_identity(const std::vector<std::string> &parts);

} // namespace vesk
