#pragma once
// The binders of the optimizer area, called by bind_optimizer in this order.
#include "kelvo/core/python.hpp"

namespace kelvo {

void bind_filter_passes(nb::module_ &root); // kelvo_duckdb.optimizer.partition, .inverse

} // namespace kelvo
