#pragma once
#include "kelvo/core/python.hpp"

namespace kelvo {

// A read-write field that takes any value, None included (a plain def_rw of an nb::object
// refuses None).
template <class Class, class T>
void open_field(Class &cls, const char *name, nb::object T::*member) {
	cls.def_rw(name, member, nb::arg("value").none());
}

} // namespace kelvo
