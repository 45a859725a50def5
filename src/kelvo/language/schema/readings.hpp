#pragma once
// Readings: the one placeholder grammar member declarations read their readings with,
// "{Concept|Primitive:<name>[:<role>]}", and the member name made from a reading's words.
#include "kelvo/common/core/python.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo {

struct Placeholder {
	bool is_concept;
	std::string name;
	std::optional<std::string> role;
};

// The placeholders of a reading, left to right, non-overlapping.
std::vector<Placeholder> parse_placeholders(std::string_view reading);

// ValueError, in the user's terms, when the reading writes "{Concept:" with a name the grammar cannot
// read: the member would otherwise be declared on no concept at all.
void refuse_unreadable_concept(std::string_view reading);

// The lower-cased words outside the placeholders, joined by "_"; empty when there are none.
std::string infer_member_name(std::string_view reading);

// A member name that no role gave and no words could make: derived from the owner and the reading
// (with a counter for repeats), so a program run twice finds its own columns and tables again.
std::string anonymous_member_name(nb::handle model, const char *prefix, const std::optional<std::string> &source,
                                  const std::string &reading);

void bind_readings(nb::module_ &root);

} // namespace kelvo
