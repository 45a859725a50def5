#pragma once
// One include for the module's C++: nanobind with the casters the library relies on.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/string_view.h>
#include <nanobind/stl/vector.h>

#include <string_view>

namespace kelvo {
namespace nb = nanobind;
using namespace nb::literals;

// C++ text (UTF-8) as a Python str.
inline nb::str py_text(std::string_view text) {
	return nb::str(text.data(), text.size());
}
} // namespace kelvo
