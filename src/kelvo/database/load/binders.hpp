#pragma once
// The binders of the load area, called by bind_load in this order.
#include "kelvo/common/core/python.hpp"

namespace kelvo {

void bind_loader_helpers(nb::module_ &root);

} // namespace kelvo
