#pragma once
// kelvo_duckdb.model_connection: joins a model's connection to the vesk engine and prepares it.
// Of the model only `con` is used, so anything that carries a connection will do.
//
// Replacement points
//   kelvo_duckdb.model_connection._resolve_onnxruntime_lib_path
//     asked at each preparation, so a replaced resolver is the one whose answer is sent.
//   kelvo_duckdb.compiler.catalog_sync.invalidate_sync_epoch
//   kelvo_duckdb.compiler.vesk_join_optimizer.is_vesk_join_enabled
//     imported at each preparation: a module that cannot be imported then fails its own step only.
//   kelvo_duckdb.__file__, kelvo_duckdb._kelvo.__file__
//     read at each search: where the package's two halves lie.
//   os.path functions, builtins.open, sys.path
//     the host's, looked up at each call, so the loaders share Python's view of the file system.
//   importlib.util.find_spec
//     asked at each preparation of the stand-in's macros: where the installed lightgbm lies.
#include "kelvo/common/core/python.hpp"

namespace kelvo {

// LOADs the engine from the first place on the search list that loads, else by name; under
// Pyodide from its WebAssembly build. Prepares the connection after a load. Never raises for a
// failed load: failures are printed and the result says whether the engine is there.
bool load_vesk_extension(nb::handle model);

// The five preparation steps after a load, each failing on its own with a printed warning.
void post_load_vesk_extension(nb::handle model);

// Creates the engine's table macros (vesk_onnx_quantile_regress) on the model's connection from
// vesk_macro_ddl(). Temp macros die with a rollback, so callers run this again before a call.
void prepare_vesk_macros(nb::handle model);

// Whether `pyodide_js` imports: the test for running in a browser, asked at every call.
bool running_under_pyodide();

// The ONNX Runtime library of the installed `onnxruntime` package, or None.
nb::object resolve_onnxruntime_lib_path();

// Loads `anofox_tabfm` for the tabular estimators: a local build, else the community repository.
// A local build is then prepared with prepare_tabfm_macros.
bool load_anofox_tabfm_extension(nb::handle model);

// When the loaded anofox_tabfm is our stand-in (it has tabfm_standin_version()), creates its
// table macros on the model's connection, with the installed lightgbm's library. Temp macros
// die with a rollback, so callers run this again before each call. True when they were created.
bool prepare_tabfm_macros(nb::handle model);

// Whether the connection's transaction sees anofox_tabfm's functions. DuckDB hides the functions
// of an extension loaded after a transaction read the catalog from that transaction.
bool tabfm_functions_visible(nb::handle model);

} // namespace kelvo
