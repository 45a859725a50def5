/*
 * Works out how the concept variables of a query join, and writes part of the advice drawn from
 * that. One walk collects the variables an expression reads, in order of first sight; a graph over
 * their aliases holds the joins, and a bounded search lists its cycles. Join lookups first bring
 * relationships and properties into one Link form, then choose table and columns by how the link
 * is mapped. A JoinStep is read in the direction of travel, so walking a join backwards keeps the
 * table and swaps the two columns. The last function turns a view's SQL and tables into the lines
 * of the incremental-view option.
 */
#include "kelvo/execution/recommend/join_graph.hpp"

#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/state/model_state.hpp"
#include "kelvo/compile/trees/readers.hpp"
#include "kelvo/language/expr/aggregate_expression.hpp"
#include "kelvo/language/expr/concept_reference.hpp"
#include "kelvo/language/expr/nodes.hpp"
#include "kelvo/language/expr/property_reference.hpp"
#include "kelvo/language/schema/concept.hpp"
#include "kelvo/language/schema/property.hpp"
#include "kelvo/language/schema/relationship.hpp"

#include <algorithm>
#include <cstdint>

namespace kelvo {

// incremental_view_option puts the table names in place of "{tables}" and does not test whether
// the mark is there, so the text must keep it.
const char *const kSelfJoinNote =
    "  -- Option B (incremental view) is not available for this pattern: it joins {tables} more than once,\n"
    "  -- and vesk_create_incremental_view rejects a query that names one table twice. Use Option A or C.";

// An alias seen again takes the newer reference but keeps its first position, so the order of
// entries stays that of first sight.
void ConceptVars::put(const std::string &alias, nb::object ref) {
	auto [it, added] = index_.emplace(alias, entries_.size());
	if (added) {
		entries_.emplace_back(alias, std::move(ref));
	} else {
		entries_[it->second].second = std::move(ref);
	}
}

// An unknown alias raises a Python KeyError rather than adding an entry.
nb::handle ConceptVars::at(const std::string &alias) const {
	auto it = index_.find(alias);
	if (it == index_.end()) {
		raise_key_error(nb::str(alias.c_str(), alias.size()));
	}
	return entries_[it->second].second;
}

bool ConceptVars::contains(const std::string &alias) const {
	return index_.count(alias) != 0;
}

void JoinGraph::add_node(const std::string &alias) {
	// Adding an alias twice changes nothing: its neighbours stay and it is listed once in nodes_.
	if (adjacent_.emplace(alias, std::vector<std::string>{}).second) {
		nodes_.push_back(alias);
	}
}

void JoinGraph::join(const std::string &a, const std::string &b) {
	auto ia = adjacent_.find(a);
	auto ib = adjacent_.find(b);
	// Both ends must have been added before. If both are unknown, the error names the first.
	if (ia == adjacent_.end() || ib == adjacent_.end()) {
		const std::string &missing = ia == adjacent_.end() ? a : b;
		raise_key_error(nb::str(missing.c_str(), missing.size()));
	}
	if (std::find(ia->second.begin(), ia->second.end(), b) == ia->second.end()) {
		ia->second.push_back(b);
	}
	// This check comes after the first push, so joining an alias to itself stores it once: by now
	// the same list already holds it.
	if (std::find(ib->second.begin(), ib->second.end(), a) == ib->second.end()) {
		ib->second.push_back(a);
	}
}

void JoinGraph::set_neighbours(const std::string &alias, std::vector<std::string> neighbours) {
	// A list set this way may name a neighbour that does not point back. The flag is cleared for
	// good, and find_cycles then skips its tree test, which relies on every join being stored at
	// both ends.
	symmetric_ = false;
	add_node(alias);
	adjacent_[alias] = std::move(neighbours);
}

const std::vector<std::string> &JoinGraph::neighbours(const std::string &alias) const {
	// An unknown alias yields this shared empty list, so the returned reference stays valid after
	// the call.
	static const std::vector<std::string> none;
	auto it = adjacent_.find(alias);
	return it == adjacent_.end() ? none : it->second;
}

// Walks every simple path from each node, depth first on its own stack, and reports a cycle when
// the next neighbour is already on the path. For a triangle a, b, c the walk a-b-c meets a again
// and reports [a, b, c]; a-c-b closes over the same three nodes and is dropped. The number of such
// paths can grow exponentially, hence the two limits. Reaching either sets `stopped` and keeps the
// cycles found so far.
CycleSearch find_cycles(const JoinGraph &graph, std::size_t max_extensions, std::size_t max_cycles) {
	// Aliases as numbers: a neighbour that is no node gets a number and no neighbours of its own.
	std::unordered_map<std::string, int> id;
	std::vector<const std::string *> name;
	auto number = [&](const std::string &alias) {
		auto [it, added] = id.emplace(alias, static_cast<int>(name.size()));
		if (added) {
			// Pointers to the map's keys stay valid when it rehashes, so the names need no copies.
			name.push_back(&it->first);
		}
		return it->second;
	};
	std::vector<int> starts;
	for (const std::string &node : graph.nodes()) {
		starts.push_back(number(node));
	}
	std::vector<std::vector<int>> around(name.size());
	for (std::size_t i = 0; i < starts.size(); ++i) {
		for (const std::string &n : graph.neighbours(*name[starts[i]])) {
			int j = number(n);
			// Numbering a neighbour that is no node makes `name` longer, and `around` must keep
			// pace with it.
			if (around.size() < name.size()) {
				around.resize(name.size());
			}
			around[starts[i]].push_back(j);
		}
	}
	around.resize(name.size());
	std::vector<char> in_cycle_component(name.size(), 1);
	if (graph.symmetric()) {
		// A component with fewer distinct joins than nodes is a tree: no walk through it closes a
		// cycle, so it is left out whole and the found cycles are the same.
		std::vector<int> component(name.size(), -1);
		std::vector<std::pair<std::size_t, std::size_t>> sizes; // (nodes, join ends)
		for (int s0 : starts) {
			if (component[s0] >= 0) {
				continue;
			}
			int c = static_cast<int>(sizes.size());
			sizes.push_back({0, 0});
			std::vector<int> todo = {s0};
			component[s0] = c;
			while (!todo.empty()) {
				int u = todo.back();
				todo.pop_back();
				++sizes[c].first;
				for (int v : around[u]) {
					// A self-join is left out of the count, as it can close no cycle of three
					// nodes.
					sizes[c].second += v != u;
					if (component[v] < 0) {
						component[v] = c;
						todo.push_back(v);
					}
				}
			}
		}
		for (std::size_t i = 0; i < name.size(); ++i) {
			// Each join was counted from both ends, hence the halving. A chain a-b-c has 4 ends,
			// so 2 joins for 3 nodes, and is skipped; a triangle has 6 ends, so 3 joins for 3
			// nodes, and is searched.
			in_cycle_component[i] = component[i] >= 0 && sizes[component[i]].second / 2 >= sizes[component[i]].first;
		}
	}
	CycleSearch out;
	// Node sets already reported, by a hash of the set; the sorted members settle a match.
	std::vector<std::uint64_t> mix(name.size());
	for (std::size_t i = 0; i < mix.size(); ++i) {
		// Counting from 1 matters: index 0 would otherwise mix to 0 and add nothing to a set's
		// sum.
		std::uint64_t x = (i + 1) * 0x9E3779B97F4A7C15ull;
		x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
		mix[i] = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
	}
	std::unordered_map<std::uint64_t, std::vector<std::vector<int>>> node_sets;
	std::vector<int> path;
	std::vector<int> position(name.size(), -1); // a node's index on the path, -1 when off it
	struct Frame {
		int node, parent;
		std::size_t next;
	};
	std::vector<Frame> stack;
	// Counted over all starts together, not anew for each.
	std::size_t extensions = 0;
	auto enter = [&](int node, int parent) {
		position[node] = static_cast<int>(path.size());
		path.push_back(node);
		stack.push_back({node, parent, 0});
	};
	for (int start : starts) {
		if (out.stopped) {
			break;
		}
		if (!in_cycle_component[start]) {
			continue;
		}
		enter(start, -1);
		while (!stack.empty() && !out.stopped) {
			// This reference points into `stack`, which enter() may reallocate, so it must not be
			// used after that call.
			Frame &top = stack.back();
			const std::vector<int> &next_of = around[top.node];
			if (top.next == next_of.size()) {
				// All neighbours are done. Taking the node off the path lets another path pass
				// through it again.
				position[top.node] = -1;
				path.pop_back();
				stack.pop_back();
				continue;
			}
			int next = next_of[top.next++];
			// Going straight back over the join just taken is no cycle. The start has parent -1,
			// which matches no node.
			if (next == top.parent) {
				continue;
			}
			int from = top.node;
			if (position[next] >= 0) {
				// A self-join comes back after one node and is not reported.
				if (path.size() - position[next] < 3) {
					continue;
				}
				// A sum does not depend on order, so the same nodes reached from another start or
				// in the other direction get the same hash. Overflow only wraps, the type being
				// unsigned.
				std::uint64_t hash = 0;
				for (std::size_t i = position[next]; i < path.size(); ++i) {
					hash += mix[path[i]];
				}
				std::vector<int> members(path.begin() + position[next], path.end());
				std::sort(members.begin(), members.end());
				std::vector<std::vector<int>> &same_hash = node_sets[hash];
				// Cycles are told apart by their nodes alone: among four nodes all joined to one
				// another, a-b-c-d and a-c-b-d count as one, and the first found is kept.
				if (std::find(same_hash.begin(), same_hash.end(), members) != same_hash.end()) {
					continue;
				}
				same_hash.push_back(std::move(members));
				std::vector<std::string> piece;
				for (std::size_t i = position[next]; i < path.size(); ++i) {
					piece.push_back(*name[path[i]]);
				}
				out.cycles.push_back(std::move(piece));
				out.stopped = out.cycles.size() >= max_cycles;
				continue;
			}
			// The step that would pass the limit is not taken.
			if (++extensions > max_extensions) {
				out.stopped = true;
				break;
			}
			enter(next, from);
		}
		// After a full search the path is already empty; only a stop leaves nodes on it.
		for (int node : path) {
			position[node] = -1;
		}
		stack.clear();
		path.clear();
	}
	return out;
}

namespace {

template <class T>
T *node_of(nb::handle h, ExprKind kind, const char *class_name) {
	// Both the kind and the class name must agree before the cast. Otherwise the result is null
	// and the caller tries its next case.
	BaseExpression *e = as_expression(h);
	return e && e->kind == kind && class_named(h, class_name) ? static_cast<T *>(e) : nullptr;
}

void walk_all(nb::handle items, ConceptVars &vars) {
	for (const nb::object &item : items_of(items)) {
		collect_concept_refs(item, vars);
	}
}

} // namespace

// Adds each concept reference under `expr` to `vars` by its alias, going down through the node
// types listed here. Any other node adds nothing and its children are not visited.
void collect_concept_refs(nb::handle expr, ConceptVars &vars) {
	if (expr.is_none()) {
		return;
	}
	if (class_named(expr, "ConceptReference")) {
		if (ConceptReference *ref = as_concept_reference(expr)) {
			vars.put(field_text(ref->alias), nb::borrow(expr));
		}
	} else if (auto *prop = node_of<PropertyReference>(expr, ExprKind::PropertyReference, "PropertyReference")) {
		collect_concept_refs(prop->concept_ref, vars);
	} else if (auto *call = node_of<RelationshipCall>(expr, ExprKind::RelationshipCall, "RelationshipCall")) {
		walk_all(call->args, vars);
	} else if (auto *bin = node_of<Expression>(expr, ExprKind::Expression, "Expression")) {
		collect_concept_refs(bin->left, vars);
		collect_concept_refs(bin->right, vars);
	} else if (auto *distinct = node_of<DistinctExpression>(expr, ExprKind::Distinct, "DistinctExpression")) {
		walk_all(distinct->exprs, vars);
	} else if (auto *fn = node_of<FunctionCallExpression>(expr, ExprKind::FunctionCall, "FunctionCallExpression")) {
		// Only a list is opened among the arguments; a tuple is a value.
		for (const nb::object &arg : items_of(fn->args)) {
			if (nb::isinstance<nb::list>(arg)) {
				walk_all(arg, vars);
			} else {
				collect_concept_refs(arg, vars);
			}
		}
	} else if (auto *agg = node_of<AggregateExpression>(expr, ExprKind::Aggregate, "AggregateExpression")) {
		// Grouping keys and the aggregate's own filters count too, so a variable named only there
		// is still collected.
		collect_concept_refs(agg->arg, vars);
		walk_all(agg->per, vars);
		walk_all(agg->filters, vars);
	} else if (auto *neg = node_of<NegatedExpression>(expr, ExprKind::Negated, "NegatedExpression")) {
		collect_concept_refs(neg->expr, vars);
	} else if (auto *presence = node_of<PresenceExpression>(expr, ExprKind::Presence, "PresenceExpression")) {
		collect_concept_refs(presence->expr, vars);
	}
}

// A property answers with the alias of the concept variable it is read from. Any other value gives
// nullopt.
std::optional<std::string> alias_of_variable(nb::handle value) {
	if (ConceptReference *ref = as_concept_reference(value)) {
		return field_text(ref->alias);
	}
	if (PropertyReference *prop = as_property_reference(value)) {
		if (ConceptReference *ref = as_concept_reference(prop->concept_ref)) {
			return field_text(ref->alias);
		}
	}
	return std::nullopt;
}

nb::object variable_concept(nb::handle ref) {
	ConceptReference *r = as_concept_reference(ref);
	if (!r) {
		raise_error(PyExc_TypeError, "a query variable must be a ConceptReference, got " + own_class_name(ref));
	}
	return r->cpt;
}

std::string variable_concept_name(nb::handle ref) {
	return concept_name_text(variable_concept(ref));
}

std::string concept_table(nb::handle cpt) {
	if (Concept *c = as_concept(cpt)) {
		// Without a declared table the lower-cased concept name serves: Person reads from
		// "person".
		return c->table_name ? *c->table_name : lower_text(c->concept_name);
	}
	return field_text(cpt.attr("table_name"));
}

namespace {

// What a join reads of a relationship or a property, whichever was called.
struct Link {
	nb::object model, mapped_to;
	std::string name;
	std::string source, target;
	// Where a foreign key lives: a property's on its own concept's table; a relationship's on the
	// target's, holding the source's key, unless it was declared on the source.
	bool key_on_source;
};

Link link_of(nb::handle rel) {
	if (Relationship *r = as_relationship(rel)) {
		return {r->model,
		        r->mapped_to,
		        r->name_or_empty(),
		        r->source_concept_name.value_or(""),
		        r->target_concept_name.value_or(""),
		        r->fk_on_source};
	}
	if (Property *p = as_property(rel)) {
		return {
		    p->model, p->mapped_to, p->name, p->source_concept_name.value_or(""), p->target_concept_name.value_or(""),
		    true};
	}
	raise_error(PyExc_TypeError, "a join must be a Relationship or a Property, got " + own_class_name(rel));
}

nb::object concept_named(const Link &link, const std::string &name) {
	return mapping_get(model_concepts(link.model), nb::str(name.c_str(), name.size()));
}

// The table of a link's end: its concept's table, or the name itself when the model has no such
// concept (as the default bridge name does).
std::string end_table(const Link &link, const std::string &name) {
	nb::object cpt = concept_named(link, name);
	return cpt.is_none() ? name : concept_table(cpt);
}

std::string end_pk(const Link &link, const std::string &name) {
	nb::object cpt = concept_named(link, name);
	// The key name assumed for an end the model does not know is "id".
	return cpt.is_none() ? std::string("id") : get_pk(cpt);
}

std::string default_table(const Link &link) {
	return default_bridge_table(end_table(link, link.source), link.name, end_table(link, link.target));
}

// A foreign key's rows as edges from the source to the target: the table that holds the column,
// then the column of the source's key and the column of the target's.
JoinStep key_step(const Link &link) {
	// Call this only after mapping_kind has answered Key, since the pointer is used without a
	// check.
	std::string column = as_foreign_key(link.mapped_to)->column_name.value_or("");
	// With key column company_id on the source table person, the step is (person, id, company_id).
	// With person_id on the target table orders it is (orders, person_id, id).
	if (link.key_on_source) {
		return {end_table(link, link.source), end_pk(link, link.source), column};
	}
	return {end_table(link, link.target), column, end_pk(link, link.target)};
}

enum class Mapping { Unresolved, Bridge, Key, Other };

Mapping mapping_kind(nb::handle m) {
	// A mapping that is absent or still a plain string leads the callers to the default bridge
	// table.
	if (m.is_none() || nb::isinstance<nb::str>(m)) {
		return Mapping::Unresolved;
	}
	if (class_named(m, "JoinTable") && as_join_table(m)) {
		return Mapping::Bridge;
	}
	if (class_named(m, "ForeignKey") && as_foreign_key(m)) {
		return Mapping::Key;
	}
	return Mapping::Other;
}

std::optional<std::string> declared_column(nb::handle member) {
	if (Property *p = as_property(member)) {
		return p->column_name;
	}
	if (Relationship *r = as_relationship(member)) {
		return r->column_name;
	}
	return std::nullopt;
}

// Raises KeyError when the concept has no such member, or no members at all.
nb::object member_of(nb::handle cpt, const std::string &member) {
	nb::object members = concept_members(cpt);
	nb::str key(member.c_str(), member.size());
	if (members.is_none() || !PyMapping_HasKey(members.ptr(), key.ptr())) {
		raise_key_error(key);
	}
	return members[key];
}

} // namespace

bool has_member(nb::handle cpt, const std::string &member) {
	nb::object members = concept_members(cpt);
	nb::str key(member.c_str(), member.size());
	return !members.is_none() && PyMapping_HasKey(members.ptr(), key.ptr());
}

std::string member_column(nb::handle cpt, const std::string &member) {
	std::optional<std::string> column = declared_column(member_of(cpt, member));
	// An empty column name counts as none, and the member's own name is used.
	return column && !column->empty() ? *column : member;
}

// Only the first entry of the identity scheme is used: one of code and region gives the column of
// code. An empty scheme gives "id", and a key that is no member is returned as it is.
std::string get_pk(nb::handle cpt) {
	nb::dict scheme = identity_scheme(cpt);
	if (nb::len(scheme) == 0) {
		return "id";
	}
	std::string key = field_text((*scheme.begin()).first);
	if (has_member(cpt, key)) {
		// Absence falls back to the key; an empty column is kept as it is.
		return declared_column(member_of(cpt, key)).value_or(key);
	}
	return key;
}

std::string default_rel_join_table_name(nb::handle rel) {
	return default_table(link_of(rel));
}

// The columns run from the relationship's source to its target; get_join_step_info is the one that
// turns them round.
JoinStep get_rel_join_info(nb::handle rel) {
	Link link = link_of(rel);
	switch (mapping_kind(link.mapped_to)) {
	case Mapping::Unresolved:
		return {default_table(link), "source_id", "target_id"};
	case Mapping::Bridge: {
		JoinTable *jt = as_join_table(link.mapped_to);
		return {jt->table_name, jt->source_key, jt->target_key};
	}
	case Mapping::Key:
		return key_step(link);
	case Mapping::Other:
		break;
	}
	return {link.name, "source_id", "target_id"};
}

// Finds the step from alias u to alias v, trying relationships before properties and taking the
// first usable entry in either direction. For a bridge with source_id and target_id, going from
// source to target gives them in that order, and the way back gives target_id, source_id.
JoinStep get_join_step_info(const std::string &u, const std::string &v, const ConceptVars &vars,
                            const std::vector<RelationshipEntry> &relationships,
                            const std::vector<PropertyEntry> &properties) {
	for (const RelationshipEntry &entry : relationships) {
		bool forward = entry.source == u && entry.target == v;
		if (!forward && !(entry.source == v && entry.target == u)) {
			continue;
		}
		Link link = link_of(entry.rel);
		switch (mapping_kind(link.mapped_to)) {
		case Mapping::Unresolved:
			return forward ? JoinStep{default_table(link), "source_id", "target_id"}
			               : JoinStep{default_table(link), "target_id", "source_id"};
		case Mapping::Bridge: {
			JoinTable *jt = as_join_table(link.mapped_to);
			return forward ? JoinStep{jt->table_name, jt->source_key, jt->target_key}
			               : JoinStep{jt->table_name, jt->target_key, jt->source_key};
		}
		case Mapping::Key: {
			JoinStep step = key_step(link);
			return forward ? step : JoinStep{step.table, step.target_column, step.source_column};
		}
		case Mapping::Other:
			// This leaves only the switch: a relationship with any other mapping is passed over
			// and the search goes on.
			break;
		}
	}
	for (const PropertyEntry &entry : properties) {
		bool forward = entry.owner == u && entry.target == v;
		if (!forward && !(entry.owner == v && entry.target == u)) {
			continue;
		}
		// The owner's alias must be in `vars`, or this raises KeyError.
		nb::object owner = variable_concept(vars.at(entry.owner));
		std::string column = member_column(owner, entry.property);
		std::string pk = get_pk(owner);
		// The column lies on the owner's table whichever way the join is walked: from owner to
		// target it is (orders, id, customer_id), backwards (orders, customer_id, id).
		return forward ? JoinStep{concept_table(owner), pk, column} : JoinStep{concept_table(owner), column, pk};
	}
	// No entry joins the two aliases. The caller gets these fixed names rather than an error.
	return {"unknown_join", "src_col", "tgt_col"};
}

std::vector<std::string> incremental_view_option(const std::string &view_name, const std::string &select_sql,
                                                 const std::vector<std::string> &tables) {
	std::vector<std::string> seen, repeated;
	for (const std::string &table : tables) {
		// Names are compared in lower case, so Person and person are one table used twice.
		std::string key = lower_text(table);
		if (std::find(seen.begin(), seen.end(), key) != seen.end() &&
		    std::find(repeated.begin(), repeated.end(), key) == repeated.end()) {
			repeated.push_back(key);
		}
		seen.push_back(key);
	}
	if (!repeated.empty()) {
		std::sort(repeated.begin(), repeated.end());
		std::string names;
		for (const std::string &name : repeated) {
			names += (names.empty() ? "" : ", ") + name;
		}
		std::string note = kSelfJoinNote;
		// 8 is the length of "{tables}".
		note.replace(note.find("{tables}"), 8, names);
		return {note};
	}
	// The printed literals are SQL text: a quote inside them is doubled.
	auto literal = [](const std::string &text) {
		std::string out;
		for (char c : text) {
			// The view name o'hare becomes o''hare. Both the name and the whole SELECT need this,
			// as both are printed inside single quotes.
			out += c == '\'' ? std::string("''") : std::string(1, c);
		}
		return out;
	};
	return {"  -- Option B: Create a JIT-compiled incremental view (recommended for real-time updates)",
	        "  SELECT vesk_create_incremental_view('" + literal(view_name) + "', '" + literal(select_sql) +
	            "', 'natural');"};
}

} // namespace kelvo
