#pragma once
#include "kelvo/common/core/python.hpp"

namespace kelvo {

// kelvo_duckdb.model_connection and kelvo_duckdb.model_connection_pyodide. Needs nothing bound
// before it: the modules the preparation reaches are imported when it runs.
void bind_connection(nb::module_ &root);

} // namespace kelvo
