#pragma once
#include "kelvo/core/python.hpp"

namespace kelvo {

// kelvo_duckdb.model_connection and kelvo_duckdb.model_connection_pyodide. Needs nothing bound
// before it: the modules the preparation reaches are imported when it runs.
void bind_connection(nb::module_ &root);

// What the module init calls until it calls the area binders: bind_connection, then the two
// compiler modules that the preparation reaches, which this entry has always bound. Goes once
// bind_compiler binds those two.
void bind_extension_loading(nb::module_ &root);

} // namespace kelvo
