#pragma once
#include "kelvo/core/python.hpp"

#include <string>

namespace kelvo {

// str(value) and repr(value) as C++ text, for messages and SQL assembled in C++.
inline std::string str_text(nb::handle value) {
	return nb::cast<std::string>(nb::str(value));
}

inline std::string repr_text(nb::handle value) {
	return nb::cast<std::string>(nb::repr(value));
}

} // namespace kelvo
