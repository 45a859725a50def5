#pragma once
#include "kelvo/common/core/python.hpp"

namespace kelvo {

// kelvo_duckdb.catalog_batch: the registration queue, below the proxy that flushes it and
// everything that declares. Binds before the schema, whose storage sync offers the batch's queue.
void bind_catalog(nb::module_ &root);

} // namespace kelvo
