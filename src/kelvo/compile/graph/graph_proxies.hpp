#pragma once
// The values of a graph's Node and Edge fields: each forwards attribute reads and assignments to
// the graph's node or edge concept, read anew from `graph` every time.
#include "kelvo/common/core/python.hpp"

namespace kelvo {

struct GraphProxy {
	nb::object graph; // unset on a copy made without the constructor

	template <class F>
	void for_each_ref(F &&f) {
		f(graph);
	}
};
struct GraphNodeProxy : GraphProxy {};
struct GraphEdgeProxy : GraphProxy {};

} // namespace kelvo
