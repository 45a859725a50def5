#pragma once
#include "kelvo/common/core/python.hpp"

namespace kelvo {

// The query rewrites: kelvo_duckdb.compiler.query_prepasses, .primitive_unification and
// .sql_postprocess. Needs the query objects, the window nodes and the compiler helpers bound first.
void bind_rewrite(nb::module_ &root);

} // namespace kelvo
