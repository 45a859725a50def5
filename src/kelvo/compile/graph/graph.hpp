#pragma once
// kelvo_duckdb.reasoners.graph.graph: a Graph's fields, which the serializer's graph node reads.
#include "kelvo/common/core/python.hpp"

namespace kelvo {

// `directed` and `weighted` as passed (readers take their truth); `aggregator` the normalised
// name or None; the three edge members as the edge concept gives them, or the caller passed them.
struct Graph {
	nb::object model, directed, weighted, aggregator, node_concept, edge_concept, edge_src, edge_dst, edge_weight,
	    node_proxy, edge_proxy, src_alias, dst_alias, weight_alias;

	template <class F>
	void for_each_ref(F &&f) {
		for (nb::object *o :
		     {&model, &directed, &weighted, &aggregator, &node_concept, &edge_concept, &edge_src, &edge_dst,
		      &edge_weight, &node_proxy, &edge_proxy, &src_alias, &dst_alias, &weight_alias}) {
			f(*o);
		}
	}
};

Graph *as_graph(nb::handle h);

} // namespace kelvo
