#include "vesk/ext/extension.hpp"

namespace vesk {

DatabaseStatePtr *new_state_handle(const DatabaseStatePtr &state) {
	return new DatabaseStatePtr(state);
}

void delete_state_handle(void *handle) {
	delete static_cast<DatabaseStatePtr *>(handle);
}

DatabaseState &state_of(void *handle) {
	return **static_cast<DatabaseStatePtr *>(handle);
}

} // namespace vesk

// The state lives as long as the last callback of this database that holds a handle to it.
DUCKDB_EXTENSION_ENTRYPOINT(duckdb_connection con, duckdb_extension_info info, duckdb_extension_access *access) {
	auto state = std::make_shared<vesk::DatabaseState>();
	return vesk::register_settings(con, info, access) && vesk::register_query_tables(con, info, access, state) &&
	       vesk::register_catalog_functions(con, info, access, state) &&
	       vesk::register_datalog_functions(con, info, access, state) &&
	       vesk::register_value_functions(con, info, access) &&
	       vesk::register_edge_functions(con, info, access, state) && vesk::register_rpq_walk(con, info, access) &&
	       vesk::register_gnn_infer(con, info, access);
}
