#pragma once
// kelvo_duckdb.column_cache: the columns of a table per raw connection, kept current by the
// proxy's DDL bookkeeping.
#include "kelvo/common/core/python.hpp"

#include <string>
#include <vector>

namespace kelvo {

// Whether `table` has `column` (names compared without regard to case); false for an empty
// name or a table that cannot be read.
bool column_exists(nb::handle model, nb::handle table, nb::handle column);

// Whether the cache can vouch that a column it lists is still there: not once the connection has
// handed out a cursor, whose DDL the proxy never sees (a column dropped through one would still
// be listed). A column it does not list is never taken on its word either way: adding it is
// what finds out.
bool column_listing_vouched(nb::handle model);
// Records that `owner`'s connection has a way to change tables that the proxy does not see.
void note_untracked_ddl_path(nb::handle owner);
// The DuckDB connection beneath `owner` (a model, a proxy or the connection itself) that the
// calling thread's statements run on: a statement run on it passes none of the proxy's
// bookkeeping, so its failure drops no cache.
nb::object raw_connection(nb::handle owner);
// Drops what the cache holds for `table`: the next probe reads it from the catalog.
void forget_table_columns(nb::handle owner, nb::handle table);

// The table's columns as the cache holds them (read on a miss), or None when the table cannot
// be read.
nb::object table_columns_cached(nb::handle model, nb::handle table);

// Whether a table of that name has any column the catalog lists: whether it exists.
bool table_exists(nb::handle model, nb::handle table);

// Records the columns of a table the caller has just created, so the first probe of it costs no
// catalog query. Only for a table this process made with exactly these columns, in order.
void note_table_created(nb::handle owner, nb::handle table, const std::vector<std::string> &columns);

} // namespace kelvo
