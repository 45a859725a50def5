#pragma once
// The binders of the testing area, called by bind_testing in this order.
#include "kelvo/common/core/python.hpp"

namespace kelvo {

void bind_testing_module(nb::module_ &root);

} // namespace kelvo
