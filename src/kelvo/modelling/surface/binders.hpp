#pragma once
// The binders of the surface area, called by bind_surface in this order.
#include "kelvo/common/core/python.hpp"

namespace kelvo {

void bind_semantic_helpers(nb::module_ &root);  // kelvo_duckdb.semantic_helpers
void bind_schema_inspection(nb::module_ &root); // kelvo_duckdb._inspect, behind the facade's inspect
void bind_facade_support(nb::module_ &root);    // kelvo_duckdb._facade

} // namespace kelvo
