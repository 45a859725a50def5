/*
 * Binds the graph package in order: its submodule, the proxies, then the module that re-exports
 * them.
 */
#include "kelvo/compile/graph/bind.hpp"

#include "kelvo/common/core/submodules.hpp"
#include "kelvo/compile/graph/binders.hpp"

namespace kelvo {

void bind_graph(nb::module_ &root) {
	submodule("kelvo_duckdb.reasoners.graph");
	bind_graph_proxies(root);
	bind_graph_module(root);
}

} // namespace kelvo
