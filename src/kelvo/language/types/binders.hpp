#pragma once
// The binders of the types area, called by bind_types in this order.
#include "kelvo/common/core/python.hpp"

namespace kelvo {

void bind_primitive_types(nb::module_ &root);

} // namespace kelvo
