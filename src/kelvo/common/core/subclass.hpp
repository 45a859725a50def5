#pragma once
#include "kelvo/common/core/python.hpp"

namespace kelvo {

// A Python class deriving from `base` (str, dict, list, collections.UserDict, ...), made from C++.
// `namespace_` holds its methods and class attributes; a function bound with nb::is_method()
// becomes an ordinary method. Instances get a __dict__ as any Python subclass does.
nb::object make_subclass(const char *name, nb::handle base, nb::dict namespace_, const char *module);

// A method for such a class: nb::cpp_function with nb::is_method(), named for introspection.
template <class F>
nb::object subclass_method(const char *name, F &&f) {
	return nb::cpp_function(std::forward<F>(f), nb::is_method(), nb::name(name));
}

} // namespace kelvo
