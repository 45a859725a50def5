#pragma once
#include "kelvo/common/core/python.hpp"

namespace kelvo {

// kelvo_duckdb.types. Needs the expression family bound first: PrimitiveReference is a node.
void bind_types(nb::module_ &root);

} // namespace kelvo
