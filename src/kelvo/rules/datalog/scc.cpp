// kelvo_duckdb.compiler.datalog_scc: compute_sccs.
#include "kelvo/rules/datalog/scc.hpp"

#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/submodules.hpp"
#include "kelvo/rules/datalog/binders.hpp"
#include "kelvo/rules/datalog/rule.hpp"
#include "vesk/datalog/strata.hpp"

#include <algorithm>
#include <unordered_set>

namespace kelvo {

namespace {

// Gives a member its node number, adding it on first sight. `nodes`, `defining` and `dependents`
// grow together, so one number fits all three. The map's keys are bare pointers; the reference
// kept in `nodes` is what stops an address from being reused by another object.
size_t node_of(RuleGraph &g, nb::handle member) {
	auto [at, fresh] = g.number.emplace(member.ptr(), g.nodes.size());
	if (fresh) {
		g.nodes.push_back(nb::borrow(member));
		g.defining.emplace_back();
		g.dependents.emplace_back();
	}
	return at->second;
}

// The engine's component finder, over the edges from a member to its dependents: it gives a
// component after those it reaches, so the reverse puts every component after the ones it reads.
void find_components(RuleGraph &g) {
	g.components = vesk::datalog::components(g.dependents);
	std::reverse(g.components.begin(), g.components.end());
}

// Pairs run from the member read to the member written. The lists may repeat a pair; the set drops
// repeats.
nb::object pair_set(const RuleGraph &g, const std::vector<std::pair<size_t, size_t>> &pairs) {
	nb::object out = nb::steal(PySet_New(nullptr));
	for (auto [from, to] : pairs) {
		if (PySet_Add(out.ptr(), nb::make_tuple(g.nodes[from], g.nodes[to]).ptr()) != 0) {
			throw nb::python_error();
		}
	}
	return out;
}

} // namespace

bool RuleGraph::depends_on_itself(size_t node) const {
	const auto &d = dependents[node];
	return std::find(d.begin(), d.end(), node) != d.end();
}

// A rule that writes both A and B is listed under both nodes, so `seen` keeps it from being
// returned twice for a component that holds them.
std::vector<nb::object> RuleGraph::component_rules(const std::vector<size_t> &component) const {
	std::vector<nb::object> out;
	std::unordered_set<const PyObject *> seen;
	for (size_t node : component) {
		for (const nb::object &rule : defining[node]) {
			if (seen.insert(rule.ptr()).second) {
				out.push_back(rule);
			}
		}
	}
	return out;
}

bool RuleGraph::is_recursive(const std::vector<size_t> &component) const {
	return component.size() > 1 || (component.size() == 1 && depends_on_itself(component[0]));
}

// The first pass numbers the members and notes what each rule writes and reads; the second turns
// that into edges. A rule that writes H and reads B negated adds H to the dependents of B and (B,
// H) to the negated edges.
RuleGraph rule_graph(nb::handle rules) {
	RuleGraph g;
	struct Edges {
		std::vector<size_t> heads;
		std::vector<std::pair<size_t, std::string>> reads;
	};
	std::vector<Edges> per_rule;
	std::vector<nb::object> rule_list;
	for (nb::handle rule : rules) {
		Edges e;
		for (nb::handle head : rule_head_properties(rule)) {
			e.heads.push_back(node_of(g, head));
		}
		for (nb::handle pair : rule_body_properties(rule)) {
			e.reads.emplace_back(node_of(g, nb::object(pair[0])), text_of(pair[1]));
		}
		for (size_t h : e.heads) {
			g.defining[h].push_back(nb::borrow(rule));
		}
		per_rule.push_back(std::move(e));
	}
	std::unordered_set<std::uint64_t> seen_edges;
	for (const Edges &e : per_rule) {
		for (size_t hp : e.heads) {
			for (const auto &[bp, type] : e.reads) {
				// Packs the edge into one key, source in the high half and target in the low: 3 to
				// 5 is 3 * 2^32 + 5. Node numbers must stay below 2^32 for keys to be distinct.
				if (seen_edges.insert((static_cast<std::uint64_t>(bp) << 32) | hp).second) {
					g.dependents[bp].push_back(hp);
				}
				// Recorded outside the duplicate test, so a member read both normally and negated
				// has one plain edge and still counts as negated.
				if (type == "negated") {
					g.negated_edges.emplace_back(bp, hp);
				} else if (type == "aggregate") {
					g.aggregate_edges.emplace_back(bp, hp);
				}
			}
		}
	}
	find_components(g);
	return g;
}

nb::tuple graph_results(const RuleGraph &g) {
	nb::list sccs;
	for (const auto &component : g.components) {
		nb::list members;
		for (size_t node : component) {
			members.append(g.nodes[node]);
		}
		sccs.append(members);
	}
	nb::dict defining, adj;
	for (size_t i = 0; i < g.nodes.size(); ++i) {
		// A member that rules only read gets no entry in `defining`, but it does get one in `adj`,
		// as does a member nothing depends on, with an empty set.
		if (!g.defining[i].empty()) {
			nb::list list;
			for (const nb::object &rule : g.defining[i]) {
				list.append(rule);
			}
			defining[g.nodes[i]] = list;
		}
		nb::object dependents = nb::steal(PySet_New(nullptr));
		for (size_t d : g.dependents[i]) {
			if (PySet_Add(dependents.ptr(), g.nodes[d].ptr()) != 0) {
				throw nb::python_error();
			}
		}
		adj[g.nodes[i]] = dependents;
	}
	return nb::make_tuple(sccs, defining, adj, pair_set(g, g.negated_edges), pair_set(g, g.aggregate_edges));
}

void bind_scc(nb::module_ &) {
	nb::module_ m = submodule("kelvo_duckdb.compiler.datalog_scc");
	m.def("compute_sccs", [](nb::handle rules) { return graph_results(rule_graph(rules)); }, "datalog_rules"_a);
}

} // namespace kelvo
