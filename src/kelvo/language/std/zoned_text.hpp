#pragma once
// The date-time text of an instant: what std.datetime.datetime(...) builds with a zone designator
// (Z or ±hh:mm). It is a str, but the serializer writes it as an instant, in the form no user's
// str takes: a text compares as text, an instant as the instant it names.
#include "kelvo/common/core/python.hpp"

namespace kelvo {

// The class, made once when std.datetime is bound.
nb::handle zoned_text_type();
// A zoned_text_type() instance of `text`.
nb::object zoned_text(nb::handle text);
// Whether `zone` is a zone designator: "Z", or a sign, two digits, ":" and two digits.
bool is_zone_designator(nb::handle zone);

} // namespace kelvo
