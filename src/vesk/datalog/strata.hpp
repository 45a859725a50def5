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

// The components, every one after those it reads. Throws EngineError for a program that has no
// such order: a negation or an aggregate without semiring inside its own recursive group, rules
// writing one relation under different semirings, entities created inside a recursion.
std::vector<Stratum> stratify(const Relations &relations, const std::vector<Rule> &rules);

} // namespace vesk::datalog
