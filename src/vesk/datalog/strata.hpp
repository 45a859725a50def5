#pragma once
#include <cstddef>
#include <optional>
#include <vector>

#include "vesk/datalog/relations.hpp"
#include "vesk/datalog/rule.hpp"

namespace vesk::datalog {

// One component of the relation graph: relations that depend on each other, and the rules that
// write them. Relations one rule writes together are one node, so the rule runs once.
struct Stratum {
	std::vector<size_t> relations; // in order of first mention
	std::vector<size_t> rules;     // in registration order
	bool recursive = false;        // a rule reads what the component writes
	// Per relation of the component (same order): the semiring its writers carry, if any.
	std::vector<std::optional<Semiring>> semirings;
};

// The strongly connected components of the graph over nodes 0..n-1 whose edges from node v are
// `edges[v]`: a component comes out only after every component it reaches, each one's nodes in
// ascending order. The module's rule graph finds its components here too, so the two never
// disagree on what is recursive.
std::vector<std::vector<size_t>> components(const std::vector<std::vector<size_t>> &edges);

// The components, every one after those it reads. Throws EngineError for a program that has no
// such order: a negation or an aggregate without semiring inside its own recursive group, rules
// writing one relation under different semirings, entities created inside a recursion.
std::vector<Stratum> stratify(const Relations &relations, const std::vector<Rule> &rules);

} // namespace vesk::datalog
