#pragma once
#include "kelvo/common/core/python.hpp"

namespace kelvo {

// The query pipeline's Python face: kelvo_duckdb.compiler.main and the package's compile_query.
// Needs the compiler's modules bound before it.
void bind_pipeline(nb::module_ &root);

} // namespace kelvo
