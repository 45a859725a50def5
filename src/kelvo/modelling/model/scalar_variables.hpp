#pragma once
// Scalar variables: single values of a whole model, kept as columns of the one row of a hidden
// concept, so requirements and solvers treat them as ordinary properties.
#include "kelvo/common/core/python.hpp"

namespace kelvo {

// Model._declare_scalar_variable: the member reference of the variable `rel` names.
nb::object declare_scalar_variable(nb::handle model, nb::handle rel);

} // namespace kelvo
