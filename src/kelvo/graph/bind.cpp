/*
 * Sets up the graph submodule first, then runs the proxy binder and the module binder.
 */
#include "kelvo/graph/bind.hpp"

#include "kelvo/core/submodules.hpp"
#include "kelvo/graph/binders.hpp"

namespace kelvo {

void bind_graph(nb::module_ &root) {
	submodule("kelvo_duckdb.reasoners.graph");
	bind_graph_proxies(root);
	bind_graph_module(root);
}

} // namespace kelvo
