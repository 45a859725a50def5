#include "vesk/compile/block.hpp"

#include <set>

namespace vesk::compile {

namespace {} // namespace

int Block::new_scope(Scope::Kind kind, int parent, const Node *node) {
	Scope s;
	s.kind = kind;
	s.parent = parent;
	s.node = node;
	scopes.push_back(std::move(s));
	int id = static_cast<int>(scopes.size()) - 1;
	if (node) {
		node_scopes[node] = id;
	}
	return id;
}

void Block::share_scopes(const Node &first, const Node &again) {
	std::vector<std::pair<const Node *, const Node *>> stack{{&first, &again}};
	while (!stack.empty()) {
		auto [a, b] = stack.back();
		stack.pop_back();
		if (auto it = node_scopes.find(a); it != node_scopes.end()) {
			node_scopes[b] = it->second;
		}
		for (size_t i = 0; i < a->children.size() && i < b->children.size(); ++i) {
			stack.push_back({&a->children[i], &b->children[i]});
		}
	}
}

void Block::occurs(int source, int scope) {
	occurrences[source].push_back(scope);
}

// [4,|,,[2,!=,,A B][6,NOT,,[8,IS NOT NULL,,A]]] with the two A the same: "A is not B, or A is unknown".
bool Block::null_aware_negation(const Node &n) {
	if (!n.is(Kind::DISJUNCTION) || n.children.size() != 2) {
		return false;
	}
	const Node &ne = n.children[0], &no = n.children[1];
	if (!ne.is(Kind::OPERATION) || ne.name.text != "!=" || ne.children.size() != 2) {
		return false;
	}
	if (!no.is(Kind::FUNCTION_CALL) || no.name.text != "NOT" || no.children.size() != 1) {
		return false;
	}
	const Node &pr = no.children[0];
	return pr.is(Kind::POSTFIX_OP) && pr.name.text == "IS NOT NULL" && pr.children.size() == 1 &&
	       pr.children[0] == ne.children[0];
}

bool Block::is_negation_node(const Node &n) const {
	return (n.is(Kind::FUNCTION_CALL) && n.name.text == "NOT" && n.children.size() == 1) || null_aware_negation(n);
}

void Block::collect(const Node &node, int scope, bool condition) {
	DepthGuard guard(ctx.depth, node);
	switch (static_cast<Kind>(node.kind)) {
	case Kind::CONCEPT_SOURCE: {
		if (node.value.text == "Primitive") {
			return;
		}
		int s = find_source(node.name.text);
		if (s < 0) {
			fail(node, "variable '" + shown(node.name.text) + "' names no FROM entry");
		}
		occurs(s, scope);
		return;
	}
	case Kind::COLUMN: {
		const auto &v = node.value.text;
		if (bridge_alias(v)) {
			auto first = v.find('\x01');
			auto second = v.find('\x01', first + 1);
			if (v.rfind("jt_", 0) != 0 || second == std::string::npos ||
			    v.find('\x01', second + 1) != std::string::npos) {
				fail(node, "malformed bridge alias", "bridge alias");
			}
			for (auto name : {v.substr(3, first - 3), v.substr(second + 1)}) {
				if (int s = find_source(name); s >= 0) {
					occurs(s, scope);
				}
			}
		} else {
			int s = find_source(v);
			if (s < 0) {
				s = add_implicit(node, v);
			}
			occurs(s, scope);
		}
		for (const auto &c : node.children) {
			collect(c, scope, false);
		}
		return;
	}
	case Kind::DISJUNCTION:
		if (condition && null_aware_negation(node)) {
			int n = new_scope(Scope::Kind::Negation, scope, &node);
			for (const auto &c : node.children[0].children) {
				collect(c, n, false);
			}
			return;
		}
		for (const auto &c : node.children) {
			collect(c, scope, condition);
		}
		return;
	case Kind::CONJUNCTION:
		for (const auto &c : node.children) {
			collect(c, scope, condition);
		}
		return;
	case Kind::FUNCTION_CALL: {
		auto name = lower(node.name.text);
		if (name == "not" && node.children.size() == 1 && node.name.text == "NOT" && condition) {
			int n = new_scope(Scope::Kind::Negation, scope, &node);
			collect(node.children[0], n, true);
			return;
		}
		if (is_aggregate_name(name)) {
			// The same aggregate met again in this scope (used in a projection and in a filter, or in
			// two filters) is the same value over the same rows: it takes the scopes of its first
			// occurrence. Scopes of its own would put the variables it ranges over at the place
			// common to both, outside it, where they would join the block's rows and leave an
			// existence test inside it uncorrelated to them.
			for (const Node *seen : scoped_aggregates) {
				if (scopes[node_scopes.at(seen)].parent == scope && *seen == node) {
					share_scopes(*seen, node);
					repeated_scopes.insert(node_scopes.at(seen));
					return;
				}
			}
			// So is a test of existence met again in the filters of another aggregate (a sum and a
			// count over the same rows): it holds of the variables outside it alone, which it names
			// alike, and scopes of its own would put its variable outside both aggregates.
			if (existence_counts.count(&node)) {
				for (const Node *seen : scoped_aggregates) {
					if (existence_counts.count(seen) && *seen == node) {
						share_scopes(*seen, node);
						return;
					}
				}
			}
			scoped_aggregates.push_back(&node);
			int a = new_scope(Scope::Kind::Aggregate, scope, &node);
			bool argument = false;
			for (const auto &c : node.children) {
				if (c.is(Kind::GROUP_BY) || (c.is(Kind::FUNCTION_CALL) && c.name.text == "string_join_sep")) {
					collect(c, scope, false); // PER keys and the separator belong to the enclosing scope
				} else if (c.is(Kind::FILTERS)) {
					for (const auto &f : c.children) {
						collect(f, a, true);
					}
				} else if (!c.is(Kind::CONSTANT) || c.name.text != "vesk_scalar_agg") {
					collect(c, a, false);
					argument = true;
				}
			}
			if (!argument && name == "count") {
				// count() counts the rows of the scope it stands in: every FROM entry is read there.
				for (size_t s = 0; s < sources.size(); ++s) {
					if (!sources[s].implicit && !sources[s].engine) {
						occurs(static_cast<int>(s), scope);
					}
				}
			}
			return;
		}
		if (node.name.text.empty()) {
			// A carrier: its value, then its conditions.
			for (const auto &c : node.children) {
				if (c.is(Kind::FILTERS)) {
					for (const auto &f : c.children) {
						collect(f, scope, true);
					}
				} else {
					collect(c, scope, false);
				}
			}
			return;
		}
		for (const auto &c : node.children) {
			collect(c, scope, false);
		}
		return;
	}
	case Kind::RELATIONSHIP_CALL:
	case Kind::NARY_CALL: {
		if (int s = find_source(node.value.text); s >= 0) {
			occurs(s, scope);
		}
		for (const auto &c : node.children) {
			if (c.is(Kind::CONSTANT) && c.name.text.empty()) {
				if (int s = find_source(c.value.text); s >= 0) {
					occurs(s, scope);
				}
			} else if (!c.is(Kind::CONSTANT)) {
				collect(c, scope, false);
			}
		}
		return;
	}
	case Kind::QUERY:
	case Kind::SET_OPERATION:
		return; // its own compile unit
	case Kind::OPERATION:
		if (const Node *count = compared_count(node)) {
			existence_counts.insert(count);
		}
		// A solved-value read's family names its solution table, not a source.
		for (size_t i = node.name.text == "vesk_values" ? 1 : 0; i < node.children.size(); ++i) {
			collect(node.children[i], scope, false);
		}
		return;
	default:
		for (const auto &c : node.children) {
			collect(c, scope, false);
		}
		return;
	}
}

bool Block::is_ancestor(int ancestor, int scope) const {
	for (int s = scope; s >= 0; s = scopes[s].parent) {
		if (s == ancestor) {
			return true;
		}
	}
	return false;
}

int Block::lca(int a, int b) const {
	for (int s = a; s >= 0; s = scopes[s].parent) {
		if (is_ancestor(s, b)) {
			return s;
		}
	}
	return 0;
}

void Block::place_sources() {
	const int n = static_cast<int>(sources.size());
	std::vector<int> place(n, 0);
	auto compute = [&]() {
		// Navigation only reaches back, so the later sources are placed first.
		for (int s = n - 1; s >= 0; --s) {
			int at = -1;
			for (int o : occurrences[s]) {
				at = at < 0 ? o : lca(at, o);
			}
			for (int t = s + 1; t < n; ++t) {
				if (sources[t].nav_from == s) {
					at = at < 0 ? place[t] : lca(at, place[t]);
				}
			}
			if (at < 0) {
				at = 0;
			}
			// An optional source keeps the outer join the query asked for.
			if (sources[s].optional) {
				at = 0;
			}
			place[s] = at;
		}
	};
	compute();
	// Presence-only sources become EXISTS only while something else stays in the root.
	bool root_kept = false, presence_used = false;
	for (int s = 0; s < n; ++s) {
		root_kept = root_kept || (place[s] == 0 && !sources[s].implicit);
		presence_used = presence_used || scopes[place[s]].kind == Scope::Kind::Presence;
	}
	if (presence_used && !root_kept) {
		for (auto &occ : occurrences) {
			for (auto &o : occ) {
				if (scopes[o].kind == Scope::Kind::Presence) {
					o = 0;
				}
			}
		}
		compute();
	}
	// Promotion: aggregates over the same variables, nothing else in the query, read them inline.
	if (group_by->children.empty() && n > 0) {
		bool all_in_aggregates = true, tables_in_aggregates = true;
		std::set<int> agg_scopes, table_scopes;
		for (int s = 0; s < n; ++s) {
			const bool in_aggregate = scopes[place[s]].kind == Scope::Kind::Aggregate && scopes[place[s]].parent == 0;
			if (sources[s].implicit) {
				tables_in_aggregates = tables_in_aggregates && in_aggregate;
				if (in_aggregate) {
					table_scopes.insert(place[s]);
				}
				continue;
			}
			if (!in_aggregate) {
				all_in_aggregates = false;
			} else {
				agg_scopes.insert(place[s]);
			}
		}
		// Without variables, tables named by their columns (an embedded query's rows, say) that
		// only the aggregates read are read inline the same way.
		if (agg_scopes.empty() && tables_in_aggregates) {
			agg_scopes = table_scopes;
		}
		if (all_in_aggregates && !agg_scopes.empty()) {
			std::set<std::vector<int>> sets;
			for (int a = 0; a < static_cast<int>(scopes.size()); ++a) {
				if (scopes[a].kind == Scope::Kind::Aggregate && scopes[a].parent == 0) {
					std::vector<int> local;
					for (int s = 0; s < n; ++s) {
						if (place[s] == a) {
							local.push_back(s);
						}
					}
					if (!local.empty()) {
						sets.insert(local);
					}
				}
			}
			if (sets.size() == 1) {
				for (int s = 0; s < n; ++s) {
					if (scopes[place[s]].kind == Scope::Kind::Aggregate) {
						place[s] = 0;
					}
				}
			}
		}
	}
	// A variable only under negation, in two negated conditions, has no one meaning.
	for (int s = 0; s < n; ++s) {
		std::set<int> branches;
		bool direct = false, all_negations = true;
		auto note = [&](int o) {
			if (o == place[s]) {
				direct = true;
				return;
			}
			int c = o;
			while (scopes[c].parent != place[s]) {
				c = scopes[c].parent;
			}
			branches.insert(c);
			all_negations = all_negations && scopes[c].kind == Scope::Kind::Negation;
		};
		for (int o : occurrences[s]) {
			note(o);
		}
		for (int t = s + 1; t < n; ++t) {
			if (sources[t].nav_from == s) {
				note(place[t]);
			}
		}
		if (!direct && all_negations && branches.size() > 1) {
			fail(*sources[s].node,
			     "variable '" + shown(sources[s].alias) +
			         "' occurs only under negation, in more than one negated condition; its meaning is "
			         "ambiguous; use a separate variable in each negated condition");
		}
	}
	for (int s = 0; s < n; ++s) {
		sources[s].scope = place[s];
		items[sources[s].item].scope = place[s];
		scopes[place[s]].sources.push_back(s);
	}
	// A root variable that only aggregates read, with no tie to the rows outside them: each of
	// them ranges over it on its own, as it would were it read by one of them alone. Joined at the
	// root it would multiply the rows of the others, and empty them all when it has no rows. Only
	// beside variables that stand for the block's rows: otherwise the aggregates' rows are the block's.
	auto inside_aggregates = [&](int s) {
		const auto &src = sources[s];
		if (place[s] != 0 || src.optional || src.implicit || src.engine || src.path || src.nav_from >= 0 ||
		    occurrences[s].empty()) {
			return false;
		}
		for (int t = 0; t < n; ++t) {
			if (sources[t].nav_from == s) {
				return false;
			}
		}
		for (int o : occurrences[s]) {
			if (o == 0) {
				return false;
			}
			while (scopes[o].parent != 0) {
				o = scopes[o].parent;
			}
			if (scopes[o].kind != Scope::Kind::Aggregate) {
				return false;
			}
		}
		return true;
	};
	std::vector<int> apart;
	bool outer = false;
	for (int s = 0; s < n; ++s) {
		if (inside_aggregates(s)) {
			apart.push_back(s);
		} else if (place[s] == 0 && !sources[s].implicit) {
			outer = true;
		}
	}
	for (int s : outer ? apart : std::vector<int>()) {
		items[sources[s].item].apart = true;
	}
}

void Block::mark_apart() {
	// A bridge at the root that ties nothing but such variables belongs with them.
	for (auto &it : items) {
		if (it.scope != 0 || it.source >= 0 || it.apart) {
			continue;
		}
		bool any = false, all = true;
		for (const auto &c : it.on) {
			for (int i : c.items) {
				if (&items[i] != &it) {
					any = true;
					all = all && items[i].apart;
				}
			}
		}
		it.apart = any && all;
	}
}

} // namespace vesk::compile
