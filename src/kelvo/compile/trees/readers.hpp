#pragma once
// The readers every tree walker shares: a value's field text and class name, a field of an
// instance dictionary, and the items of sequences and mappings.
#include "kelvo/common/core/python.hpp"

#include <string>
#include <utility>
#include <vector>

namespace kelvo {

// The name of the value's own class.
std::string own_class_name(nb::handle value);
// The field text of a value: "" for None, a str's own text, else str(value). A lone surrogate
// raises the host's encoding error.
std::string field_text(nb::handle value);
// The UTF-8 text of str(value), None included ("None").
std::string text_form(nb::handle value);
// Whether the name of the value's own class is `name` exactly.
bool class_named(nb::handle value, const char *name);
// `name` from the object's instance dictionary; an invalid object when absent.
nb::object dict_field(nb::handle obj, const char *name);
// dict_field, with None for absent.
nb::object dict_field_or_none(nb::handle obj, const char *name);
// Whether a value is empty as a container or absent: None, or a sequence of length 0.
bool empty_sequence(nb::handle value);
// The items of a sequence or any iterable, in order; none for None.
std::vector<nb::object> items_of(nb::handle value);
// `mapping[key]` of any mapping, None when the key is absent or the mapping is None.
nb::object mapping_get(nb::handle mapping, nb::handle key);
// The (key, value) pairs of any mapping, in its order.
std::vector<std::pair<nb::object, nb::object>> mapping_items(nb::handle mapping);

} // namespace kelvo
