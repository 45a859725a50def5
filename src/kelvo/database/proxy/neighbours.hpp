#pragma once
// What the proxy calls of the catalog side: the registration flush directly (catalog_batch.hpp), the
// column cache by name, and the catalog sync epoch through the hook the sync area installs
// (sync_hooks.hpp: after a statement that cleared the engine's catalog).
//
// Replacement points (each looked up by name when called, through `replacement` alone, so that a
// function replaced on its module is the one used; none is reached by a statement that needs
// nothing of it):
//   kelvo_duckdb.column_cache: note_column_added, invalidate, invalidate_all (after DDL, a
//     statement the column tracking cannot read, a failed statement or a rollback) and
//     get_columns (the incremental-view column reader)
#include "kelvo/common/core/python.hpp"
#include "kelvo/database/catalog/catalog_batch.hpp"

namespace kelvo {

namespace neighbours {

enum class Replacement { note_column_added, invalidate_table, invalidate_all, get_columns };
nb::object replacement(Replacement which);

} // namespace neighbours

} // namespace kelvo
