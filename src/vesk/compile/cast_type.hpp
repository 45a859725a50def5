#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace vesk::compile {

// A cast's type name, parsed and written anew in canonical upper case (STRUCT and UNION member
// names as quoted identifiers), or nullopt when it is not one of the types queries may name.
std::optional<std::string> canonical_type(std::string_view text);

} // namespace vesk::compile
