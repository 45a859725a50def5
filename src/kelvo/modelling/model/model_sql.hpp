#pragma once
// kelvo_duckdb.model_sql: the raw SQL entry.
#include "kelvo/common/core/python.hpp"

#include <string>

namespace kelvo {

// The rows of any statement as JSON text, through the model's connection. A failure with
// `raise_on_error` false prints diagnostics on standard error and gives "[]".
std::string exec_sql(nb::handle model, nb::handle query, bool raise_on_error);

} // namespace kelvo
