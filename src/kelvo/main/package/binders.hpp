#pragma once
// The binders of the package area, called by bind_package in this order.
#include "kelvo/common/core/python.hpp"

namespace kelvo {

void bind_package_entry(nb::module_ &root);
void bind_sandbox_native(nb::module_ &root);

} // namespace kelvo
