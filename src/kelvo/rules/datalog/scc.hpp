#pragma once
// kelvo_duckdb.compiler.datalog_scc: the graph of the members rules write and read, and its
// strongly connected components, dependencies first.
#include "kelvo/common/core/python.hpp"

#include <unordered_map>
#include <utility>
#include <vector>

namespace kelvo {

// Members are nodes by identity. Every vector is indexed by node number; the order of `nodes` is
// first appearance in the rule list (each rule's heads, then its reads).
struct RuleGraph {
	std::vector<nb::object> nodes;
	std::unordered_map<const PyObject *, size_t> number;
	// Per node: the rules whose heads hold it, in list order.
	std::vector<std::vector<nb::object>> defining;
	// Per node: the nodes that depend on it directly, each once, in the order the edges were met.
	std::vector<std::vector<size_t>> dependents;
	std::vector<std::pair<size_t, size_t>> negated_edges, aggregate_edges;
	// The components as node numbers, in evaluation order, each one's nodes in first-appearance order
	// (the engine's component finder, vesk/datalog/strata.hpp).
	std::vector<std::vector<size_t>> components;

	bool depends_on_itself(size_t node) const;
	// The rules writing any node of the component, each once, in the component's node order.
	std::vector<nb::object> component_rules(const std::vector<size_t> &component) const;
	// A component of several nodes, or of one that depends on itself: its rules reach a fixed point
	// together.
	bool is_recursive(const std::vector<size_t> &component) const;
};

RuleGraph rule_graph(nb::handle rules);

// compute_sccs's five results.
nb::tuple graph_results(const RuleGraph &g);

} // namespace kelvo
