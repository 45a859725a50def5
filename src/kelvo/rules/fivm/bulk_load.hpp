#pragma once
// kelvo_duckdb.fivm: seeding an incremental view from the rows a base table holds, in one statement.
#include "kelvo/common/core/python.hpp"

#include <cstddef>
#include <string>

namespace kelvo {

// Registers the table's columns with the engine, then propagates every row of it into the view
// (payload 'true', or the text of `payload_column`); returns the number of rows.
size_t fivm_bulk_load(nb::handle con, const std::string &view, const std::string &table, nb::handle payload_column);

} // namespace kelvo
