#pragma once
// kelvo_duckdb.reasoners.graph.graph_proxies: the storage-less relationship of one graph
// algorithm, with the fields the query serializer reads.
#include "kelvo/language/schema/relationship.hpp"

namespace kelvo {

// `name` and `algo_name` are the algorithm's name; `graph` is the Graph whose concepts and
// members form the edges; `column_types` one node concept or primitive type per result column;
// `kwargs` the algorithm's parameters, name to value, in the order the graph method passed them.
struct GraphAlgorithmRelationship : Relationship {
	nb::object algo_name, graph, arity, column_types, kwargs;

	template <class F>
	void for_each_ref(F &&f) {
		Relationship::for_each_ref(f);
		for (nb::object *o : {&algo_name, &graph, &arity, &column_types, &kwargs}) {
			f(*o);
		}
	}
};

GraphAlgorithmRelationship *as_graph_algorithm(nb::handle h);

} // namespace kelvo
