#pragma once
// kelvo_duckdb.reasoners.graph (beginning): the storage-less relationship of one graph algorithm,
// with the fields the query serializer reads; the graph reasoner completes it.
#include "kelvo/schema/relationship.hpp"

namespace kelvo {

// `name` and `algo_name` are the algorithm's name; `graph` is the Graph whose concepts and
// relationships form the edges; `kwargs` the algorithm's parameters, name to value, in the order
// the graph method passed them.
struct GraphAlgorithmRelationship : Relationship {
	nb::object algo_name, graph, kwargs;

	template <class F>
	void for_each_ref(F &&f) {
		Relationship::for_each_ref(f);
		f(algo_name);
		f(graph);
		f(kwargs);
	}
};

GraphAlgorithmRelationship *as_graph_algorithm(nb::handle h);

} // namespace kelvo
