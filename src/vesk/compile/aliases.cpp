/*
 * Marks aliases with placeholders while text is being built, then names them in one left-to-right
 * pass.
 */
#include "vesk/compile/aliases.hpp"

#include <map>
#include <utility>

namespace vesk::compile {

namespace {
constexpr char kMark = '\xFF';
}

std::string AliasMaker::make(char letter) {
	std::string out(1, kMark);
	out.push_back(letter);
	// The counter is shared by all letters, so one maker's ids differ until it wraps; another
	// maker's can repeat them.
	out += std::to_string(next_++);
	out.push_back(kMark);
	return out;
}

std::string number_aliases(std::string_view text) {
	std::string out;
	out.reserve(text.size());
	std::map<std::pair<char, std::string>, unsigned> numbers;
	std::map<char, unsigned> counts;
	size_t i = 0;
	while (i < text.size()) {
		auto mark = text.find(kMark, i);
		if (mark == std::string_view::npos) {
			out.append(text.substr(i));
			break;
		}
		out.append(text.substr(i, mark - i));
		auto end = text.find(kMark, mark + 1);
		char letter = text[mark + 1];
		std::string id(text.substr(mark + 2, end - mark - 2));
		// Ids t7, s3, t7 become _vk_t1, _vk_s1, _vk_t1: a repeat keeps its first number.
		auto [it, fresh] = numbers.try_emplace({letter, id}, 0);
		if (fresh) {
			it->second = ++counts[letter];
		}
		out += "_vk_";
		out.push_back(letter);
		out += std::to_string(it->second);
		i = end + 1;
	}
	return out;
}

} // namespace vesk::compile
