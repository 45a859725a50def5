#pragma once
#include "kelvo/common/core/python.hpp"

namespace kelvo {

// kelvo_duckdb.reasoners.predictive's modules, each registered to be made on first import.
void bind_predictive(nb::module_ &root);

} // namespace kelvo
