/*
 * Registers the engine's settings as DuckDB config options, each with a type, a default and a
 * description, so that users can change them with SET. One helper carries each option through
 * creation, registration and cleanup, and the public function chains the calls, stopping at the
 * first that fails. Only the declaration happens here; no value is read back.
 */
#include "vesk/ext/extension.hpp"

#include <string>

namespace vesk {

namespace {

// Takes ownership of `default_value` and destroys it whether or not registration succeeds, so
// callers can pass a freshly created value inline.
bool register_option(duckdb_connection con, const char *name, duckdb_type type, duckdb_value default_value,
                     const char *description, duckdb_extension_info info, duckdb_extension_access *access) {
	auto option = duckdb_create_config_option();
	duckdb_config_option_set_name(option, name);
	auto logical = duckdb_create_logical_type(type);
	duckdb_config_option_set_type(option, logical);
	duckdb_destroy_logical_type(&logical);
	duckdb_config_option_set_default_value(option, default_value);
	duckdb_destroy_value(&default_value);
	duckdb_config_option_set_description(option, description);
	auto rc = duckdb_register_config_option(con, option);
	duckdb_destroy_config_option(&option);
	if (rc == DuckDBError) {
		// The temporary string lives until the end of this full expression, so its pointer stays
		// valid throughout the call.
		access->set_error(info, (std::string("vesk: could not register setting ") + name).c_str());
		return false;
	}
	return true;
}

} // namespace

// Because `&&` short-circuits, a failure also keeps the later default values from being created,
// and the error that was set names the failing option. Options registered before it are not
// removed here.
bool register_settings(duckdb_connection con, duckdb_extension_info info, duckdb_extension_access *access) {
	return register_option(con, "enable_vesk_join", DUCKDB_TYPE_BOOLEAN, duckdb_create_bool(true),
	                       "Let the vesk compiler plan multi-way joins itself", info, access) &&
	       register_option(con, "vesk_onnxruntime_override_path", DUCKDB_TYPE_VARCHAR, duckdb_create_varchar(""),
	                       "ONNX Runtime shared library the engine opens instead of its default", info, access) &&
	       register_option(con, "vesk_no_asserted_key_elimination", DUCKDB_TYPE_BOOLEAN, duckdb_create_bool(false),
	                       "Never remove a join on the strength of an asserted foreign key", info, access) &&
	       register_option(con, "vesk_datalog_max_iterations", DUCKDB_TYPE_BIGINT, duckdb_create_int64(10000),
	                       "Iterations a summing rule recursion may take before it counts as not converging", info,
	                       access) &&
	       register_option(con, "vesk_datalog_max_rows", DUCKDB_TYPE_BIGINT, duckdb_create_int64(500000000),
	                       "Rows one rule evaluation may derive before it stops", info, access) &&
	       register_option(con, "vesk_fivm_max_rows", DUCKDB_TYPE_BIGINT, duckdb_create_int64(200000000),
	                       "Tuples one incremental view may hold across its relations", info, access);
}

} // namespace vesk
