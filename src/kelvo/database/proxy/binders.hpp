#pragma once
// The binders of the proxy area, called by bind_proxy in this order.
#include "kelvo/common/core/python.hpp"

namespace kelvo {

void bind_statement_text(nb::module_ &root);   // the statement patterns of kelvo_duckdb.proxy
void bind_connection_proxy(nb::module_ &root); // ConnectionProxy and ReentrantLock
void bind_column_cache(nb::module_ &root);     // kelvo_duckdb.column_cache, kept in step by the proxy

} // namespace kelvo
