#pragma once
#include "kelvo/core/python.hpp"

namespace kelvo {

// kelvo_duckdb.catalog and kelvo_duckdb.compiler.catalog_sync: keeping the engine's catalog in
// step with the model. Needs the proxy bound first: the resync locks are its ReentrantLock.
void bind_sync(nb::module_ &root);

} // namespace kelvo
