#pragma once
#include "tabfm/model/standin.hpp"
#include "vesk/common/capi.hpp"

#include <string>
#include <vector>

namespace tabfm {

// Each registers its functions on the loading connection; false after setting the load error.
// The functions of one database share its stand-in.
bool register_fit_predict(duckdb_connection con, duckdb_extension_info info, duckdb_extension_access *access,
                          const StandinHandle &standin);
bool register_macro_functions(duckdb_connection con, duckdb_extension_info info, duckdb_extension_access *access,
                              const StandinHandle &standin);

// The statements that create the table macros over tabfm_fit_predict, `lib` spliced as a literal.
std::vector<std::string> macro_ddl(const std::string &lib);

} // namespace tabfm
