#pragma once
#include "kelvo/common/core/python.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelvo {

// A read-write field that takes any value, None included (a plain def_rw of an nb::object
// refuses None).
template <class Class, class T>
void open_field(Class &cls, const char *name, nb::object T::*member) {
	cls.def_rw(name, member, nb::arg("value").none());
}

// Typed fields seen from Python: text as str, flags as bool, absent text as None. A setter
// refuses what the field cannot hold with a TypeError naming the field.
std::string text_value(nb::handle value, const char *field);
std::optional<std::string> optional_text_value(nb::handle value, const char *field);
nb::object text_or_none(const std::optional<std::string> &text);
nb::object optional_flag(const std::optional<bool> &flag);
std::optional<bool> optional_flag_value(nb::handle value);

template <class Class, class T>
void text_field(Class &cls, const char *name, std::string T::*member) {
	cls.def_prop_rw(
	    name, [member](T &self) { return self.*member; },
	    [member, name](T &self, nb::handle value) { self.*member = text_value(value, name); }, nb::arg("value").none());
}

template <class Class, class T>
void optional_text_field(Class &cls, const char *name, std::optional<std::string> T::*member) {
	cls.def_prop_rw(
	    name, [member](T &self) { return text_or_none(self.*member); },
	    [member, name](T &self, nb::handle value) { self.*member = optional_text_value(value, name); },
	    nb::arg("value").none());
}

// Any truth value is accepted and kept as the flag it stands for.
template <class Class, class T>
void flag_field(Class &cls, const char *name, bool T::*member) {
	cls.def_prop_rw(
	    name, [member](T &self) { return self.*member; },
	    [member](T &self, nb::handle value) {
		    int rc = PyObject_IsTrue(value.ptr());
		    if (rc < 0) {
			    throw nb::python_error();
		    }
		    self.*member = rc == 1;
	    },
	    nb::arg("value").none());
}

// A flag that is absent (AttributeError) until it is first set.
template <class Class, class T>
void absent_flag_field(Class &cls, const char *name, std::optional<bool> T::*member) {
	cls.def_prop_rw(
	    name,
	    [member, name](T &self) -> bool {
		    if (!(self.*member)) {
			    PyErr_SetString(PyExc_AttributeError, name);
			    throw nb::python_error();
		    }
		    return *(self.*member);
	    },
	    [member](T &self, nb::handle value) {
		    int rc = PyObject_IsTrue(value.ptr());
		    if (rc < 0) {
			    throw nb::python_error();
		    }
		    self.*member = rc == 1;
	    },
	    nb::arg("value").none());
}

// A placeholder of a reading as members record it: a concept (or a type) and its role.
struct ConceptRole {
	std::string name;
	std::optional<std::string> role;
};
struct TypedRole {
	std::string type_name;
	std::string role;
};

// Lists of pairs, as Python sees them: a new list of tuples at each read.
nb::list concept_roles_list(const std::vector<ConceptRole> &roles);
std::vector<ConceptRole> concept_roles_value(nb::handle value, const char *field);
nb::list typed_roles_list(const std::vector<TypedRole> &roles);
std::vector<TypedRole> typed_roles_value(nb::handle value, const char *field);
nb::list text_list(const std::vector<std::string> &items);
std::vector<std::string> text_list_value(nb::handle value, const char *field);

} // namespace kelvo
