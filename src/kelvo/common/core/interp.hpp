#pragma once
// Small interpreter helpers every area uses: truth tests, attribute probes, text forms.
#include "kelvo/common/core/python.hpp"

#include <string>
#include <string_view>

namespace kelvo {

// The host's truth test of a value, errors passing through.
bool truthy(nb::handle h);

// isinstance(h, <module>.<name>), the class looked up at call time. A module or class that does
// not exist (yet) means "not an instance".
bool is_instance_of(nb::handle h, const char *module, const char *name);

// getattr(h, name) when it exists; an invalid object for AttributeError.
nb::object attr_opt(nb::handle h, const char *name);

// attr_opt through the generic attribute lookup only: a walker's probe must never set off an
// object's own __getattr__ hook (a concept's member lookup can make members).
nb::object generic_attr_opt(nb::handle h, const char *name);

// Python's getattr(h, name, fallback): only AttributeError falls back.
nb::object attr_or(nb::handle h, const char *name, nb::handle fallback);

// object.__setattr__(self, name, value), past any __setattr__ override of the class.
void generic_setattr(nb::handle self, const char *name, nb::handle value);

// The instance __dict__ of an object made with nb::dynamic_attr().
nb::dict instance_dict(nb::handle self);
// The entry `name` of the object's own instance __dict__, past its class and any hook; an invalid
// object when there is none.
nb::object own_field(nb::handle obj, const char *name);

// Python's `item in container`, errors passing through.
bool contains(nb::handle container, nb::handle item);

// Whether `h` is a str equal to `text`; never raises.
bool text_is(nb::handle h, std::string_view text);

// str(h) and format(h, "") as Python strings.
nb::object str_of(nb::handle h);
nb::object format_of(nb::handle h);

// str(h) and repr(h) as C++ text, for messages and SQL assembled in C++.
std::string text_of(nb::handle h);
std::string repr_text(nb::handle h);

// Lower case as Python's str.lower gives it, every letter included: names as the host compares
// and prints them.
std::string lower_text(std::string_view text);
// ASCII letters lowered, every other byte as it is.
std::string lower_ascii(std::string_view text);
// sorted(items): a new list, sorted as Python sorts.
nb::list sorted_list(nb::handle items);

} // namespace kelvo
