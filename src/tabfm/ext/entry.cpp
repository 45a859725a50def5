#include "tabfm/ext/functions.hpp"

DUCKDB_EXTENSION_ENTRYPOINT(duckdb_connection con, duckdb_extension_info info, duckdb_extension_access *access) {
	return tabfm::register_fit_predict(con, info, access) && tabfm::register_macro_functions(con, info, access);
}
