#pragma once
// The binders of the standard-library area, called by bind_std in this order.
#include "kelvo/core/python.hpp"

namespace kelvo {

void bind_aggregates(nb::module_ &root); // kelvo_duckdb.std.aggregates
void bind_strings(nb::module_ &root);    // kelvo_duckdb.std.strings

} // namespace kelvo
