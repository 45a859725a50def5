// The readers of the tree helpers: field texts, class names, instance fields, sequences and
// mappings, read the same way by every walker.
#include "kelvo/compile/trees/readers.hpp"

#include "kelvo/common/core/interp.hpp"

namespace kelvo {

namespace {

std::string utf8(nb::handle text) {
	Py_ssize_t size = 0;
	const char *data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
	if (!data) {
		throw nb::python_error();
	}
	// The pointer belongs to the str object, so the bytes are copied out, and by size rather than
	// up to a NUL, which a Python text may contain.
	return std::string(data, static_cast<size_t>(size));
}

} // namespace

std::string own_class_name(nb::handle value) {
	// PyType_GetName returns a new reference, hence the steal. The name carries no module, so
	// classes of the same name from different modules are alike to class_named.
	nb::object name = nb::steal(PyType_GetName(Py_TYPE(value.ptr())));
	if (!name.is_valid()) {
		throw nb::python_error();
	}
	return utf8(name);
}

std::string field_text(nb::handle value) {
	if (value.is_none()) {
		return {};
	}
	if (PyUnicode_Check(value.ptr())) {
		return utf8(value);
	}
	return text_form(value);
}

std::string text_form(nb::handle value) {
	return utf8(str_of(value));
}

bool class_named(nb::handle value, const char *name) {
	return own_class_name(value) == name;
}

nb::object dict_field(nb::handle obj, const char *name) {
	// Reading the dictionary directly runs no property, __getattr__ or class attribute lookup; an
	// object without a dictionary simply has no field.
	PyObject **dict = _PyObject_GetDictPtr(obj.ptr());
	if (!dict || !*dict) {
		return {};
	}
	PyObject *found = PyDict_GetItemString(*dict, name); // borrowed
	return found ? nb::borrow(found) : nb::object();
}

nb::object dict_field_or_none(nb::handle obj, const char *name) {
	nb::object found = dict_field(obj, name);
	return found.is_valid() ? found : nb::none();
}

bool empty_sequence(nb::handle value) {
	return value.is_none() || nb::len(value) == 0;
}

std::vector<nb::object> items_of(nb::handle value) {
	std::vector<nb::object> out;
	if (value.is_none()) {
		return out;
	}
	for (nb::handle item : nb::iter(value)) {
		out.push_back(nb::borrow(item));
	}
	return out;
}

nb::object mapping_get(nb::handle mapping, nb::handle key) {
	// Only an exact dict takes the direct lookup, since a subclass may override its own. A null
	// result means absent unless an error is pending, as when the key's hash raises.
	if (PyDict_CheckExact(mapping.ptr())) {
		PyObject *found = PyDict_GetItemWithError(mapping.ptr(), key.ptr()); // borrowed
		if (!found && PyErr_Occurred()) {
			throw nb::python_error();
		}
		return found ? nb::borrow(found) : nb::none();
	}
	// Membership is tested first because indexing with an absent key could raise or, in a
	// defaultdict, insert an entry.
	if (mapping.is_none() || !contains(mapping, key)) {
		return nb::none();
	}
	return mapping[key];
}

std::vector<std::pair<nb::object, nb::object>> mapping_items(nb::handle mapping) {
	std::vector<std::pair<nb::object, nb::object>> out;
	if (mapping.is_none()) {
		return out;
	}
	for (nb::handle key : nb::iter(mapping)) {
		out.emplace_back(nb::borrow(key), mapping[key]);
	}
	return out;
}

} // namespace kelvo
