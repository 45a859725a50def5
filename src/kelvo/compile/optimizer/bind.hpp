#pragma once
#include "kelvo/common/core/python.hpp"

namespace kelvo {

// kelvo_duckdb.optimizer and its two filter passes. Needs nothing bound before it.
void bind_optimizer(nb::module_ &root);

} // namespace kelvo
