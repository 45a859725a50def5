#pragma once
// kelvo_duckdb.property_schema: a member's storage (column, foreign-key column or bridge table)
// on its concept and every concept inheriting from it, its registrations and the guards applied
// on the way.
//
// Replacement points (looked up on kelvo_duckdb.property_schema at call time, because tests
// replace them):
//   sync_property_schema  -- reached through sync_property_storage (Property._sync_schema)
#include "kelvo/common/core/python.hpp"

#include <string>

namespace kelvo {

// The storage of `prop` on `owner` and its descendants; true when the sync ran to the end.
bool sync_property_storage(nb::handle prop, nb::handle owner);

// How a member's column came to be there.
enum class ColumnOutcome { Present, Added, Failed };

// Makes sure `table` has the member's column, adding it (of `sql_type`, checked before any DDL,
// with `default_sql` unless empty) when the column cache does not list it. A column the cache
// misses may exist all the same (DDL the proxy did not see): ADD COLUMN then fails with "already
// exists", which means present. A listed column is taken on the cache's word only while the
// cache can vouch for it; otherwise ADD COLUMN IF NOT EXISTS brings back one dropped behind its
// back. Any other failure is raised, or recorded on the model when `quiet` (Failed).
ColumnOutcome ensure_member_column(nb::handle model, const std::string &table, const std::string &column,
                                   const std::string &sql_type, const std::string &default_sql, bool quiet);

// required=True as a real NOT NULL constraint on the column (ValueError when it cannot be).
void apply_required_not_null(nb::handle prop, const std::string &table_name, const std::string &col_name);

void bind_property_schema(nb::module_ &root);

} // namespace kelvo
