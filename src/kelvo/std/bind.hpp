#pragma once
#include "kelvo/core/python.hpp"

namespace kelvo {

// kelvo_duckdb.std and the beginnings of its modules aggregates and strings. Needs the expression
// nodes bound before it: its ranking and window nodes are nodes.
void bind_std(nb::module_ &root);

} // namespace kelvo
