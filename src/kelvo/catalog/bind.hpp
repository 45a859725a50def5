#pragma once
#include "kelvo/core/python.hpp"

namespace kelvo {

// kelvo_duckdb.catalog_batch, kelvo_duckdb.catalog, kelvo_duckdb.column_cache and
// kelvo_duckdb.compiler.catalog_sync. Needs the proxy bound first: the resync locks are its
// ReentrantLock. Binds before the schema, whose storage sync offers the batch's queue.
void bind_catalog(nb::module_ &root);

} // namespace kelvo
