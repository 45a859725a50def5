#pragma once
#include "vesk/common/capi.hpp"
#include "vesk/state/database_state.hpp"

#include <vector>

namespace vesk {

// Each registers one group of the engine's SQL surface on the loading connection.
// They return false after setting the load error through `access`.
bool register_settings(duckdb_connection con, duckdb_extension_info info, duckdb_extension_access *access);
bool register_query_tables(duckdb_connection con, duckdb_extension_info info, duckdb_extension_access *access,
                           const DatabaseStatePtr &state);
bool register_value_functions(duckdb_connection con, duckdb_extension_info info, duckdb_extension_access *access);
bool register_edge_functions(duckdb_connection con, duckdb_extension_info info, duckdb_extension_access *access,
                             const DatabaseStatePtr &state);
bool register_rpq_walk(duckdb_connection con, duckdb_extension_info info, duckdb_extension_access *access);
bool register_problem_functions(duckdb_connection con, duckdb_extension_info info, duckdb_extension_access *access,
                                const DatabaseStatePtr &state);
bool register_graph_functions(duckdb_connection con, duckdb_extension_info info, duckdb_extension_access *access,
                              const DatabaseStatePtr &state);
// vesk_graph_fingerprint, the aggregate a graph call's statement versions what it gathers by; called
// by register_graph_functions.
bool register_graph_fingerprint(duckdb_connection con, const DatabaseStatePtr &state);
bool register_gnn_infer(duckdb_connection con, duckdb_extension_info info, duckdb_extension_access *access);
bool register_quantile_regress(duckdb_connection con, duckdb_extension_info info, duckdb_extension_access *access);
bool register_datalog_functions(duckdb_connection con, duckdb_extension_info info, duckdb_extension_access *access,
                                const DatabaseStatePtr &state);
bool register_fivm_functions(duckdb_connection con, duckdb_extension_info info, duckdb_extension_access *access,
                             const DatabaseStatePtr &state);
bool register_catalog_functions(duckdb_connection con, duckdb_extension_info info, duckdb_extension_access *access,
                                const DatabaseStatePtr &state);

// A VOLATILE scalar function with special NULL handling whose extra info holds the state: no call
// is folded or shared, and NULL arguments reach it. Takes the logical types; the caller registers
// the function and destroys it.
duckdb_scalar_function make_state_scalar(const char *name, std::vector<duckdb_logical_type> parameters,
                                         duckdb_logical_type result, duckdb_scalar_function_t run,
                                         const DatabaseStatePtr &state, duckdb_scalar_function_bind_t bind = nullptr);

// DuckDB's `threads` setting as the calling connection sees it, 0 when unknown: the thread count the
// engine's parallel work asks for (common/threads.hpp).
int64_t configured_threads(duckdb_client_context context);

// Registers the function and destroys it; true when DuckDB took it.
bool register_scalar(duckdb_connection con, duckdb_scalar_function function);

// Registers the functions as overloads of one name and destroys them; true when DuckDB took all.
bool register_scalar_set(duckdb_connection con, const char *name, std::vector<duckdb_scalar_function> overloads);

// A table function: its parameters' logical types (destroyed by the registration), its extra
// info with the callback that deletes it, and its callbacks.
struct TableFunctionDecl {
	const char *name;
	std::vector<duckdb_logical_type> parameters;
	void *extra_info;
	duckdb_delete_callback_t delete_extra_info;
	duckdb_table_function_bind_t bind;
	duckdb_table_function_init_t init;
	duckdb_table_function_t run;
};
// Registers it; true when DuckDB took it.
bool register_table_function(duckdb_connection con, const TableFunctionDecl &decl);

// extra_info holder for callbacks: owns one reference to the database's state.
DatabaseStatePtr *new_state_handle(const DatabaseStatePtr &state);
void delete_state_handle(void *handle);
DatabaseState &state_of(void *handle);

} // namespace vesk
