#pragma once
// The binders of the sync area, called by bind_sync in this order.
#include "kelvo/common/core/python.hpp"

namespace kelvo {

void bind_catalog_handle(nb::module_ &root); // kelvo_duckdb.catalog
void bind_catalog_sync(nb::module_ &root);   // kelvo_duckdb.compiler.catalog_sync, with the rebuild
void bind_catalog_resync(nb::module_ &m);    // the rebuild's entries, into catalog_sync's module

} // namespace kelvo
