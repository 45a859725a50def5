#pragma once
// What the proxy asks of the catalog sync built above it: a statement that cleared the engine's
// catalog moves the sync epoch on, so that every model over it rebuilds. The sync area's binder
// installs this once, before any Python code can issue a statement.
#include "kelvo/common/core/installed_hooks.hpp"
#include "kelvo/common/core/python.hpp"

namespace kelvo {

struct SyncHooks {
	static constexpr const char *unbound = "the sync area is not bound: the proxy cannot move the catalog epoch";

	// Moves the epoch on, through the invalidate_sync_epoch its module holds now.
	void (*invalidate_sync_epoch)() = nullptr;
};

// The hooks the sync area's binder installed; RuntimeError before.
inline const SyncHooks &sync_hooks() {
	return installed_hooks<SyncHooks>();
}

} // namespace kelvo
