#pragma once
// The binders of the catalog area, called by bind_catalog in this order.
#include "kelvo/common/core/python.hpp"

namespace kelvo {

void bind_catalog_batch(nb::module_ &root); // kelvo_duckdb.catalog_batch

} // namespace kelvo
