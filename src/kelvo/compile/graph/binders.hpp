#pragma once
// The binders of the graph area, called by bind_graph in this order.
#include "kelvo/common/core/python.hpp"

namespace kelvo {

// kelvo_duckdb.reasoners.graph.graph_proxies
void bind_graph_proxies(nb::module_ &root);
// kelvo_duckdb.reasoners.graph.graph and the package's names; after the proxies
void bind_graph_module(nb::module_ &root);

} // namespace kelvo
