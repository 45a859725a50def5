#pragma once
#include "kelvo/common/core/python.hpp"

namespace kelvo {

// kelvo_duckdb.catalog and kelvo_duckdb.compiler.catalog_sync: keeping the engine's catalog in
// step with the model. Needs the proxy bound first: the resync locks are its ReentrantLock. Installs
// the proxy's sync hook (database/proxy/sync_hooks.hpp).
void bind_sync(nb::module_ &root);

} // namespace kelvo
