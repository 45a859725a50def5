#pragma once
// One include for the module's C++: nanobind with the casters the library relies on.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/string_view.h>
#include <nanobind/stl/vector.h>

namespace kelvo {
namespace nb = nanobind;
using namespace nb::literals;
} // namespace kelvo
