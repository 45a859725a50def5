#pragma once
#include "kelvo/common/core/python.hpp"

namespace kelvo {

// kelvo_duckdb.reasoners.graph and its modules.
void bind_graph(nb::module_ &root);

} // namespace kelvo
