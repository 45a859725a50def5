#pragma once
// kelvo_duckdb.column_cache: the columns of a table per raw connection, kept current by the
// proxy's DDL bookkeeping.
#include "kelvo/core/python.hpp"

#include <string>
#include <vector>

namespace kelvo {

// Whether `table` has `column` (names compared without regard to case); false for an empty
// name or a table that cannot be read.
bool column_exists(nb::handle model, nb::handle table, nb::handle column);

// The table's columns as the cache holds them (read on a miss), or None when the table cannot
// be read.
nb::object table_columns_cached(nb::handle model, nb::handle table);

// Records the columns of a table the caller has just created, so the first probe of it costs no
// catalog query. Only for a table this process made with exactly these columns, in order.
void note_table_created(nb::handle owner, nb::handle table, const std::vector<std::string> &columns);

} // namespace kelvo
