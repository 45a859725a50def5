#pragma once
#include "kelvo/common/core/python.hpp"

namespace kelvo {

// kelvo_duckdb.reasoners.prescriptive and its modules.
void bind_prescriptive(nb::module_ &root);

} // namespace kelvo
