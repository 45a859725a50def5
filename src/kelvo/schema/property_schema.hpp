#pragma once
// kelvo_duckdb.property_schema: a member's storage (column, foreign-key column or bridge table)
// on its concept and every concept inheriting from it, its registrations and the guards applied
// on the way.
//
// Replacement points (looked up on kelvo_duckdb.property_schema at call time, because tests
// replace them):
//   sync_property_schema  -- reached through sync_property_storage (Property._sync_schema)
#include "kelvo/core/python.hpp"

namespace kelvo {

// The storage of `prop` on `owner` and its descendants; true when the sync ran to the end.
bool sync_property_storage(nb::handle prop, nb::handle owner);

// required=True as a real NOT NULL constraint on the column (ValueError when it cannot be).
void apply_required_not_null(nb::handle prop, const std::string &table_name, const std::string &col_name);

void bind_property_schema(nb::module_ &root);

} // namespace kelvo
