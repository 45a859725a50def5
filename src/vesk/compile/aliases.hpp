#pragma once
#include <string>
#include <string_view>

namespace vesk::compile {

// Engine-made aliases are numbered in the order they first appear in the final text, which is
// known only once the text is complete. Until then each stands as a placeholder holding a byte
// (0xFF) that valid UTF-8, and so any decoded field or carried SQL, never contains.
class AliasMaker {
public:
	// A fresh placeholder for an alias "_vk_<letter><n>".
	std::string make(char letter);

private:
	unsigned next_ = 0;
};

// Replaces every placeholder by its alias, numbered per letter in order of first appearance.
std::string number_aliases(std::string_view text);

} // namespace vesk::compile
