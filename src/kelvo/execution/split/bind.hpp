#pragma once
#include "kelvo/common/core/python.hpp"

namespace kelvo {

// The whole-query splits, each a module of its own. Needs the query objects and the nodes bound
// (the independent split's result class is its own).
void bind_split(nb::module_ &root);

} // namespace kelvo
