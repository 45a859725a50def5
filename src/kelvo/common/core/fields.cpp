/*
 * Converts between Python values and the C++ types of typed fields: text, optional text, flags,
 * and lists of texts or of pairs. The readers check types and raise a TypeError naming the field,
 * while the writers build new Python objects. None reads as an absent value or an empty list,
 * except where a text is required.
 */
#include "kelvo/common/core/fields.hpp"

#include "kelvo/common/core/errors.hpp"

namespace kelvo {

namespace {

[[noreturn]] void refuse(nb::handle value, const char *field, const char *wanted) {
	// For a field `name` given 3, the message is "name must be a str, got int".
	raise_error(PyExc_TypeError, std::string(field) + " must be " + wanted + ", got " +
	                                 nb::cast<std::string>(nb::str(nb::handle(value.type()).attr("__name__"))));
}

std::string utf8(nb::handle value) {
	Py_ssize_t size = 0;
	// Fails for a str that has no UTF-8 form, such as a lone surrogate. The explicit size keeps
	// embedded null characters.
	const char *data = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
	if (!data) {
		throw nb::python_error();
	}
	return std::string(data, static_cast<size_t>(size));
}

// A pair as a sequence of two: tuples and lists alike.
std::pair<nb::object, nb::object> pair_of(nb::handle item, const char *field) {
	// Takes any iterable. On failure its own Python error is cleared, so that the TypeError naming
	// the field is raised instead.
	nb::object seq = nb::steal(PySequence_Fast(item.ptr(), "pair"));
	if (!seq.is_valid() || PySequence_Fast_GET_SIZE(seq.ptr()) != 2) {
		PyErr_Clear();
		refuse(item, field, "a list of pairs");
	}
	PyObject **items = PySequence_Fast_ITEMS(seq.ptr());
	// The items are borrowed from `seq`, so they need references of their own before it goes.
	return {nb::borrow(items[0]), nb::borrow(items[1])};
}

} // namespace

std::string text_value(nb::handle value, const char *field) {
	if (!PyUnicode_Check(value.ptr())) {
		refuse(value, field, "a str");
	}
	return utf8(value);
}

std::optional<std::string> optional_text_value(nb::handle value, const char *field) {
	if (value.is_none()) {
		return std::nullopt;
	}
	if (!PyUnicode_Check(value.ptr())) {
		refuse(value, field, "a str or None");
	}
	return utf8(value);
}

nb::object text_or_none(const std::optional<std::string> &text) {
	// Only an absent text becomes None; an empty one stays an empty str.
	return text ? nb::object(nb::str(text->data(), text->size())) : nb::none();
}

nb::object optional_flag(const std::optional<bool> &flag) {
	return flag ? nb::object(nb::bool_(*flag)) : nb::none();
}

std::optional<bool> optional_flag_value(nb::handle value) {
	if (value.is_none()) {
		return std::nullopt;
	}
	// Truth testing can run Python code and raise, which is reported as -1.
	int rc = PyObject_IsTrue(value.ptr());
	if (rc < 0) {
		throw nb::python_error();
	}
	return rc == 1;
}

nb::list concept_roles_list(const std::vector<ConceptRole> &roles) {
	nb::list out;
	for (const ConceptRole &r : roles) {
		out.append(nb::make_tuple(nb::str(r.name.data(), r.name.size()), text_or_none(r.role)));
	}
	return out;
}

// Builds the whole list before returning, so a bad item raises and no partial result gets out. The
// role may be None here, unlike in typed_roles_value.
std::vector<ConceptRole> concept_roles_value(nb::handle value, const char *field) {
	std::vector<ConceptRole> out;
	if (value.is_none()) {
		return out;
	}
	for (nb::handle item : nb::iter(value)) {
		auto [name, role] = pair_of(item, field);
		out.push_back({text_value(name, field), optional_text_value(role, field)});
	}
	return out;
}

nb::list typed_roles_list(const std::vector<TypedRole> &roles) {
	nb::list out;
	for (const TypedRole &r : roles) {
		out.append(
		    nb::make_tuple(nb::str(r.type_name.data(), r.type_name.size()), nb::str(r.role.data(), r.role.size())));
	}
	return out;
}

std::vector<TypedRole> typed_roles_value(nb::handle value, const char *field) {
	std::vector<TypedRole> out;
	if (value.is_none()) {
		return out;
	}
	for (nb::handle item : nb::iter(value)) {
		auto [type_name, role] = pair_of(item, field);
		out.push_back({text_value(type_name, field), text_value(role, field)});
	}
	return out;
}

nb::list text_list(const std::vector<std::string> &items) {
	nb::list out;
	for (const std::string &s : items) {
		out.append(nb::str(s.data(), s.size()));
	}
	return out;
}

// One item that is not a str refuses the whole list.
std::vector<std::string> text_list_value(nb::handle value, const char *field) {
	std::vector<std::string> out;
	if (value.is_none()) {
		return out;
	}
	for (nb::handle item : nb::iter(value)) {
		out.push_back(text_value(item, field));
	}
	return out;
}

} // namespace kelvo
