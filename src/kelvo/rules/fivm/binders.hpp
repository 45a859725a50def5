#pragma once
// The binders of the incremental-view area, called by bind_fivm in this order.
#include "kelvo/common/core/python.hpp"

namespace kelvo {

void bind_upkeep(nb::module_ &root);    // the proxy's upkeep of the views (database/proxy/view_upkeep_hooks.hpp)
void bind_bulk_load(nb::module_ &root); // kelvo_duckdb.fivm
void bind_bridge(nb::module_ &root);    // kelvo_duckdb.compiler.datalog_fivm_bridge

} // namespace kelvo
