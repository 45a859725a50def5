#pragma once
// The binders of the data-source area, called by bind_data in this order.
#include "kelvo/common/core/python.hpp"

namespace kelvo {

void bind_wrappers(nb::module_ &root);     // kelvo_duckdb.wrapper
void bind_data_sources(nb::module_ &root); // kelvo_duckdb.model_data

} // namespace kelvo
