#pragma once
#include "kelvo/common/core/python.hpp"

namespace kelvo {

// kelvo_duckdb.proxy (the statement patterns, the connection proxy and its lock) and
// kelvo_duckdb.column_cache, the per-connection column lists the proxy keeps in step. Needs
// nothing bound before it: what a statement reaches of other areas is called when it runs (the sync
// epoch through the hook the sync area installs).
void bind_proxy(nb::module_ &root);

} // namespace kelvo
