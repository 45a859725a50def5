#include "vesk/common/error.hpp"
#include "vesk/compile/compile.hpp"
#include "vesk/ext/extension.hpp"

#include <cstring>
#include <mutex>
#include <string>
#include <thread>

namespace vesk {

namespace {

constexpr const char *kPrefix = "vesk_query_";

// A table named "vesk_query_" + node text reads the compiled query through DuckDB's own query()
// table function, so it binds in the caller's statement: same transaction, same registered frames.
void query_table_scan(duckdb_replacement_scan_info info, const char *table_name, void *data) {
	auto prefix_len = std::strlen(kPrefix);
	if (std::strncmp(table_name, kPrefix, prefix_len) != 0) {
		return;
	}
	auto &state = state_of(data);
	auto record = [&](bool contradiction) {
		std::lock_guard<std::mutex> lock(state.mutex());
		state.record_for_thread(std::this_thread::get_id(), contradiction);
	};
	try {
		record(false);
		// A plan-cache hit in the library runs this same text again: the compile is kept per
		// catalog version instead of redone on every bind.
		auto compiled = state.compile(table_name + prefix_len, CompileRoad::Direct);
		const auto &sql = compiled.sql;
		duckdb_replacement_scan_set_function_name(info, "query");
		auto value = duckdb_create_varchar_length(sql.data(), sql.size());
		duckdb_replacement_scan_add_parameter(info, value);
		duckdb_destroy_value(&value);
		record(compiled.contradiction);
	} catch (const std::exception &e) {
		duckdb_replacement_scan_set_error(info, e.what());
	}
}

} // namespace

bool register_query_tables(duckdb_connection, duckdb_extension_info info, duckdb_extension_access *access,
                           const DatabaseStatePtr &state) {
	auto *db = access->get_database(info);
	if (!db) {
		access->set_error(info, "vesk: no database to register compiled query tables on");
		return false;
	}
	duckdb_add_replacement_scan(*db, query_table_scan, new_state_handle(state), delete_state_handle);
	return true;
}

} // namespace vesk
