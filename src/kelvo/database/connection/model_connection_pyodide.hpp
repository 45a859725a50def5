#pragma once
// kelvo_duckdb.model_connection_pyodide: loading the engine inside a browser under Pyodide. The
// Pyodide-only modules are imported inside the functions, so including this needs none of them.
#include "kelvo/common/core/python.hpp"

namespace kelvo {

// Promotes DuckDB's module to global symbols, copies the WebAssembly build found on sys.path into
// DuckDB's extension directory and LOADs it by name. False, with a printed reason, when no file
// is found or the LOAD fails; the steps before the LOAD raise.
bool load_vesk_extension_pyodide(nb::handle model);

// RuntimeError when DuckDB's module is not among the loaded libraries.
void promote_duckdb_module_to_global();

// The absolute path of the first WebAssembly build on the search list, or None.
nb::object find_bundled_extension_wasm();

} // namespace kelvo
