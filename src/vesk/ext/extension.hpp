#pragma once
#include "vesk/common/capi.hpp"
#include "vesk/state/database_state.hpp"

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
bool register_gnn_infer(duckdb_connection con, duckdb_extension_info info, duckdb_extension_access *access);
bool register_datalog_functions(duckdb_connection con, duckdb_extension_info info, duckdb_extension_access *access,
                                const DatabaseStatePtr &state);
bool register_catalog_functions(duckdb_connection con, duckdb_extension_info info, duckdb_extension_access *access,
                                const DatabaseStatePtr &state);

// extra_info holder for callbacks: owns one reference to the database's state.
DatabaseStatePtr *new_state_handle(const DatabaseStatePtr &state);
void delete_state_handle(void *handle);
DatabaseState &state_of(void *handle);

} // namespace vesk
