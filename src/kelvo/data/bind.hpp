#pragma once
#include "kelvo/core/python.hpp"

namespace kelvo {

// kelvo_duckdb.wrapper and kelvo_duckdb.model_data. Needs the expression area bound before it
// (DataColumnReference derives from BaseExpression).
void bind_data(nb::module_ &root);

// What the module init calls until it calls the area binders; bind_data_wrappers binds the whole
// area and bind_model_data does nothing. They go with the switch.
void bind_data_wrappers(nb::module_ &root);
void bind_model_data(nb::module_ &root);

} // namespace kelvo
