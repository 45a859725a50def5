#include "tabfm/ext/functions.hpp"

#include <memory>

DUCKDB_EXTENSION_ENTRYPOINT(duckdb_connection con, duckdb_extension_info info, duckdb_extension_access *access) {
	// One stand-in per database the extension is loaded into.
	const auto standin = std::make_shared<tabfm::Standin>();
	return tabfm::register_fit_predict(con, info, access, standin) &&
	       tabfm::register_macro_functions(con, info, access, standin);
}
