#pragma once
// The binders of the optimizer area, called by bind_optimizer in this order.
#include "kelvo/common/core/python.hpp"

namespace kelvo {

void bind_partition(nb::module_ &root); // kelvo_duckdb.optimizer.partition
void bind_inverse(nb::module_ &root);   // kelvo_duckdb.optimizer.inverse

} // namespace kelvo
