#pragma once
// kelvo_duckdb.compiler.catalog_sync: the process-wide sync epoch, the resync locks, the rebuild
// of a model's engine catalog and its entry, the retry of refused foreign keys and the direct
// registration of concepts that live for one query.
//
// Replacement points (looked up on kelvo_duckdb.compiler.catalog_sync at call time, because
// tests replace them):
//   _sync_catalog_to_cpp_locked  -- reached by the entry, sync_catalog_to_cpp
//   _retry_recorded_fk_failures  -- reached by the rebuild
//   sync_datalog_rules           -- reached by the rebuild; it registers the rules through the
//                                   rule area's hook (rule_hooks.hpp)
//   _SYNC_EPOCH_LOCK             -- taken by bump_sync_epoch
//   invalidate_sync_epoch        -- reached by the catalog handle's clear and the proxy's clear
//                                   detection (through invalidate_sync_epoch below, the proxy's
//                                   sync hook), and by the model's start-up
#include "kelvo/common/core/python.hpp"

#include <cstdint>

namespace kelvo {

// The process-wide epoch: moved on by every clear of a shared catalog. Reading takes no lock.
std::int64_t current_sync_epoch();
// Moves the epoch on and returns the value this very call produced.
std::int64_t bump_sync_epoch();
// invalidate_sync_epoch as the module holds it now (the replacement point), called.
void invalidate_sync_epoch();

// Rebuilds the model's engine catalog unless it is clean and in epoch (always when `force`),
// under the model connection's statement lock and then its database's resync lock.
void sync_catalog_to_cpp(nb::handle model, bool force);

// `_catalog_lock`: the re-entrant resync lock of the model's database, as a context manager.
nb::object catalog_lock(nb::handle model);
// `_connection_lock`: the model connection's statement lock; a model over a raw connection gets a
// re-entrant lock of its own, kept on the model.
nb::object connection_lock(nb::handle model);

} // namespace kelvo
