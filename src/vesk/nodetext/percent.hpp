#pragma once
#include <string>
#include <string_view>

namespace vesk {

// Decodes %XX escapes exactly once. Throws EngineError naming the byte offset of a bad escape.
std::string percent_decode(std::string_view text);

} // namespace vesk
