#pragma once
#include "kelvo/common/core/python.hpp"

namespace kelvo {

// The modules of kelvo_duckdb.std. Needs the nodes, the schema and the path classes bound before
// it: its ranking and window nodes are nodes, alglib and paths offer their classes.
void bind_std(nb::module_ &root);

} // namespace kelvo
