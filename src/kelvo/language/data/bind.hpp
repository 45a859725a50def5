#pragma once
#include "kelvo/common/core/python.hpp"

namespace kelvo {

// kelvo_duckdb.wrapper and kelvo_duckdb.model_data. Needs the expression area bound before it
// (DataColumnReference derives from BaseExpression).
void bind_data(nb::module_ &root);

} // namespace kelvo
