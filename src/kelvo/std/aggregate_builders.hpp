#pragma once
#include "kelvo/core/python.hpp"

namespace kelvo {

// An aggregate `name` over the last argument (None when there is none); the leading ones, when
// there are any, kept as `_over`: the shape every multi-argument aggregate builder makes.
nb::object aggregate_over_last(const char *name, nb::tuple args);

} // namespace kelvo
