#pragma once
// A JSON reader for the texts native inference receives: the host encoder's output, so it also
// takes the bare tokens NaN, Infinity and -Infinity, and \u escapes with surrogate pairs.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk::infer {

struct JsonValue {
	enum class Kind { Null, Bool, Number, String, Array, Object };
	Kind kind = Kind::Null;
	bool boolean = false;
	double number = 0;
	std::string text;
	std::vector<JsonValue> items;
	std::vector<std::pair<std::string, JsonValue>> members; // in document order

	// The member `key` of an object, nullptr when absent.
	const JsonValue *member(std::string_view key) const;
};

// Parses one document; `what` names it in errors.
JsonValue parse_json(std::string_view text, const char *what);

} // namespace vesk::infer
