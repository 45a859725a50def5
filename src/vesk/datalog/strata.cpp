/*
 * Orders the rules so that each group is evaluated after the groups it reads. stratify merges
 * relations written by one rule into a node, draws edges from a node to the written relations its
 * rules read, and has components find the cycles. Since components emits a node's dependencies
 * before the node, the strata need no further sorting. Each stratum then gets its semirings, and a
 * recursive one is refused if it negates, aggregates or creates entities in a way the recursion
 * cannot support.
 */
#include "vesk/datalog/strata.hpp"

#include "vesk/common/error.hpp"
#include "vesk/common/union_find.hpp"
#include "vesk/compile/error.hpp"

#include <algorithm>
#include <numeric>
#include <utility>

namespace vesk::datalog {

namespace {

// `how` completes the sentence, as in "reads X negated inside its own recursive group".
[[noreturn]] void not_stratifiable(const Rule &rule, const std::string &path, const std::string &how) {
	throw EngineError("vesk: datalog rules are not stratifiable: rule '" + compile::shown(rule.name) + "' reads " +
	                  path + " " + how + " inside its own recursive group");
}

} // namespace

// Tarjan's, without recursion, so a chain of thousands of nodes costs no call-stack depth.
std::vector<std::vector<size_t>> components(const std::vector<std::vector<size_t>> &edges) {
	const size_t n = edges.size();
	constexpr size_t kUnseen = static_cast<size_t>(-1);
	// `index` is the order of discovery; `low` is the smallest index found reachable among nodes
	// still on the stack.
	std::vector<size_t> index(n, kUnseen), low(n, 0);
	std::vector<bool> on_stack(n, false);
	std::vector<size_t> stack;
	std::vector<std::vector<size_t>> out;
	size_t next = 0;
	for (size_t root = 0; root < n; ++root) {
		if (index[root] != kUnseen) {
			continue;
		}
		std::vector<std::pair<size_t, size_t>> frames{{root, 0}}; // node, next edge
		index[root] = low[root] = next++;
		stack.push_back(root);
		on_stack[root] = true;
		while (!frames.empty()) {
			// These references point into `frames`, and emplace_back below may move its storage.
			// The edge is therefore advanced and copied to w first, and neither v nor e is used
			// after the push.
			auto &[v, e] = frames.back();
			if (e < edges[v].size()) {
				size_t w = edges[v][e++];
				if (index[w] == kUnseen) {
					index[w] = low[w] = next++;
					stack.push_back(w);
					on_stack[w] = true;
					frames.emplace_back(w, 0);
				} else if (on_stack[w]) {
					low[v] = std::min(low[v], index[w]);
				}
				continue;
			}
			// Copied because pop_back ends the life of what v refers to.
			size_t done = v;
			frames.pop_back();
			if (!frames.empty()) {
				low[frames.back().first] = std::min(low[frames.back().first], low[done]);
			}
			// Equality means no earlier node on the stack is reachable, so everything above `done`
			// is its component. With edges 0 to 1 and 1 to 0, low[1] is 0, so node 1 waits and {0,
			// 1} comes out at node 0. With 0 to 1 alone, {1} comes out before {0}.
			if (low[done] == index[done]) {
				std::vector<size_t> component;
				size_t w;
				do {
					w = stack.back();
					stack.pop_back();
					on_stack[w] = false;
					component.push_back(w);
				} while (w != done);
				std::sort(component.begin(), component.end());
				out.push_back(std::move(component));
			}
		}
	}
	return out;
}

std::vector<Stratum> stratify(const Relations &relations, const std::vector<Rule> &rules) {
	const size_t n = relations.size();
	UnionFind<size_t> groups(n);
	std::vector<bool> written(n, false);
	for (const auto &r : rules) {
		for (const auto &t : r.targets) {
			written[t.relation] = true;
			// Unions chain across rules: one writing 2 and 5 and another writing 5 and 7 put 2, 5
			// and 7 in one group.
			groups.unite(t.relation, r.targets.front().relation);
		}
	}
	// Nodes: one per group of written relations, numbered in order of their first relation.
	std::vector<size_t> node_of(n, static_cast<size_t>(-1));
	std::vector<std::vector<size_t>> members;
	for (size_t i = 0; i < n; ++i) {
		if (!written[i]) {
			continue;
		}
		size_t root = groups.find(i);
		// The root's entry holds the group's number even if the root comes later in the loop. Only
		// written relations are united, so the root is itself written and later gets the same
		// number.
		if (node_of[root] == static_cast<size_t>(-1)) {
			node_of[root] = members.size();
			members.emplace_back();
		}
		node_of[i] = node_of[root];
		members[node_of[i]].push_back(i);
	}
	auto node_of_key = [&](const std::string &key) -> std::optional<size_t> {
		auto r = relations.find(key);
		// A relation no rule writes is fixed input and adds no edge.
		if (!r || !written[*r]) {
			return std::nullopt;
		}
		return node_of[*r];
	};
	std::vector<std::vector<size_t>> edges(members.size());
	std::vector<std::vector<size_t>> node_rules(members.size());
	std::vector<bool> self_loop(members.size(), false);
	for (size_t ri = 0; ri < rules.size(); ++ri) {
		const auto &r = rules[ri];
		if (r.targets.empty()) {
			continue;
		}
		// The first target stands for all, since they share a node.
		size_t from = node_of[r.targets.front().relation];
		node_rules[from].push_back(ri);
		for (const auto &read : r.reads) {
			for (const auto &key : read.storage) {
				if (auto to = node_of_key(key)) {
					edges[from].push_back(*to);
					self_loop[from] = self_loop[from] || *to == from;
				}
			}
		}
	}
	std::vector<Stratum> out;
	for (const auto &component : components(edges)) {
		Stratum s;
		for (size_t node : component) {
			s.relations.insert(s.relations.end(), members[node].begin(), members[node].end());
			s.rules.insert(s.rules.end(), node_rules[node].begin(), node_rules[node].end());
		}
		std::sort(s.relations.begin(), s.relations.end());
		std::sort(s.rules.begin(), s.rules.end());
		// A lone node is recursive only if it reads itself, but it may hold several relations: a
		// rule writing A and B and reading A makes both recursive.
		s.recursive = component.size() > 1 || self_loop[component[0]];
		auto in_stratum = [&](const std::string &key) {
			auto r = relations.find(key);
			return r && std::find(s.relations.begin(), s.relations.end(), *r) != s.relations.end();
		};
		for (size_t rel : s.relations) {
			std::optional<Semiring> semiring;
			for (size_t ri : s.rules) {
				const auto &r = rules[ri];
				bool writes =
				    std::any_of(r.targets.begin(), r.targets.end(), [&](const Target &t) { return t.relation == rel; });
				if (!writes || !r.semiring) {
					continue;
				}
				// The whole annotation is compared, so two semirings with the same addition but
				// different weights still conflict. Rules without an annotation are passed over.
				if (semiring && !(*semiring == *r.semiring)) {
					throw EngineError("vesk: datalog rules writing " + relations[rel].path +
					                  " carry different semirings ('" + semiring->name + "' and '" + r.semiring->name +
					                  "')");
				}
				semiring = r.semiring;
			}
			// Kept parallel to s.relations, with an empty entry where no writer is annotated.
			s.semirings.push_back(semiring);
		}
		// Outside recursion these reads are allowed, because the strata they refer to are complete
		// by then. Inside it, rows added later could undo a negation or change an aggregate
		// already used.
		if (s.recursive) {
			for (size_t ri : s.rules) {
				const auto &r = rules[ri];
				if (r.creates_entities) {
					throw EngineError("vesk: datalog rule '" + compile::shown(r.name) +
					                  "' creates entities inside its own recursive group, which the engine does not "
					                  "evaluate");
				}
				for (const auto &read : r.reads) {
					bool inside = std::any_of(read.storage.begin(), read.storage.end(), in_stratum);
					if (inside && read.kind == ReadKind::Negated) {
						not_stratifiable(r, read.path, "negated");
					}
					if (inside && read.kind == ReadKind::Aggregate && !r.semiring) {
						not_stratifiable(r, read.path, "in an aggregate without a semiring annotation");
					}
				}
			}
		}
		out.push_back(std::move(s));
	}
	return out;
}

} // namespace vesk::datalog
