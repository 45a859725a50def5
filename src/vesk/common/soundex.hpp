#pragma once
#include <string>
#include <string_view>

namespace vesk {

// American Soundex: the first letter, then the digits of the following consonant groups, padded
// with zeros to four characters. Characters other than ASCII letters are skipped; a text without
// letters gives an empty code.
std::string soundex(std::string_view text);

} // namespace vesk
