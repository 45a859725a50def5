// Which rows of an evaluation scope a binding fixes: the relation that tells an aggregate whose
// joined rows hold each of its bindings once (computed plainly) from one that the joins repeat
// (computed over the distinct bindings).
#include "vesk/compile/block.hpp"
#include "vesk/compile/node_pieces.hpp"

#include <algorithm>
#include <map>

namespace vesk::compile {

using catalog::Mapping;

bool Block::never_null(const Node &value) {
	const Node &n = unaliased(value);
	if (n.is(Kind::FUNCTION_CALL) && lower(n.name.text) == "count") {
		return true;
	}
	if (!n.is(Kind::COLUMN) || !n.children.empty() || bridge_alias(n.value.text)) {
		return false;
	}
	int s = find_source(n.value.text);
	if (s < 0 || sources[s].optional || !sources[s].has_identity() || sources[s].path) {
		return false;
	}
	const auto keys = catalog::key_columns(*sources[s].entry);
	auto is_key = [&](const std::string &column) { return std::find(keys.begin(), keys.end(), column) != keys.end(); };
	auto m = catalog::resolve_member(ctx.catalog, sources[s].concept_name, n.name.text);
	switch (m.kind) {
	case catalog::Member::Kind::Property:
		return is_key(m.column()) || m.property->required;
	case catalog::Member::Kind::None:
		return is_key(n.name.text);
	case catalog::Member::Kind::Relationship: {
		const auto *fk = fk_entry(m);
		return fk && fk->child_not_null.value_or(false);
	}
	}
	return false;
}

std::vector<Determines> Block::determinations(const std::vector<const Node *> &conjuncts) {
	std::vector<Determines> out;
	auto storage = [&](int s, const std::string &member) -> const Mapping * {
		if (sources[s].kind != Source::Kind::Concept) {
			return nullptr;
		}
		auto m = catalog::resolve_member(ctx.catalog, sources[s].concept_name, member);
		return m.kind == catalog::Member::Kind::Relationship && m.relation->storage ? &*m.relation->storage : nullptr;
	};
	// A key compared alone fixes an entity only where the key alone is its identity.
	auto pinned_by_key = [&](int s) { return sources[s].has_identity() && !sources[s].hierarchy(); };
	// A foreign key whose store entry names another column than the target's identity may match
	// several targets: nothing says that column is unique.
	auto to_identity = [&](int s, const std::string &member) {
		return sources[s].kind != Source::Kind::Concept ||
		       fk_refers_to_identity(catalog::resolve_member(ctx.catalog, sources[s].concept_name, member));
	};
	auto other_column = [&](const Node &raw) {
		const Node &n = unaliased(raw);
		if (!n.is(Kind::COLUMN) || !n.children.empty()) {
			return false;
		}
		int s = find_source(n.value.text);
		return s >= 0 && !to_identity(s, n.name.text);
	};
	// To-one navigation: a foreign key on the near side, or one on the far side pointing back.
	for (size_t t = 0; t < sources.size(); ++t) {
		int s = sources[t].nav_from;
		if (s < 0) {
			continue;
		}
		const Mapping *m = storage(s, sources[t].nav_member);
		if (!m) {
			continue;
		}
		if (m->kind == Mapping::Kind::FK && pinned_by_key(static_cast<int>(t)) &&
		    to_identity(s, sources[t].nav_member)) {
			out.push_back({{sources[s].item}, sources[t].item});
		} else if (m->kind == Mapping::Kind::FKT && pinned_by_key(s)) {
			out.push_back({{sources[t].item}, sources[s].item});
		}
	}
	for (size_t i = 0; i < items.size(); ++i) {
		if (items[i].fixed_by_ends && !items[i].ends.empty()) {
			out.push_back({items[i].ends, static_cast<int>(i)});
		}
	}
	// The source whose identity a node stands for, when the node is that identity.
	auto identity_source = [&](const Node &raw) -> int {
		const Node &n = unaliased(raw);
		if (n.is(Kind::CONCEPT_SOURCE) && n.value.text != "Primitive") {
			int s = find_source(n.name.text);
			return s >= 0 && pinned_by_key(s) ? s : -1;
		}
		if (n.is(Kind::COLUMN) && n.children.empty() && !bridge_alias(n.value.text)) {
			int s = find_source(n.value.text);
			if (s < 0 || !pinned_by_key(s)) {
				return -1;
			}
			auto keys = catalog::key_columns(*sources[s].entry);
			auto m = catalog::resolve_member(ctx.catalog, sources[s].concept_name, n.name.text);
			bool is_key = keys.size() == 1 && ((m.kind == catalog::Member::Kind::Property && m.column() == keys[0]) ||
			                                   (m.kind == catalog::Member::Kind::None && n.name.text == keys[0]));
			return is_key ? s : -1;
		}
		return -1;
	};
	// The items a single-valued expression reads; false when it may hold several values per row.
	auto plain_reads = [&](const Node &root, std::vector<int> &reads) {
		std::vector<const Node *> stack{&root};
		while (!stack.empty()) {
			const Node &n = *stack.back();
			stack.pop_back();
			if (n.is(Kind::QUERY) || n.is(Kind::SET_OPERATION) || n.is(Kind::ENTITY_CREATION) ||
			    n.is(Kind::RELATIONSHIP_CALL) || n.is(Kind::NARY_CALL)) {
				return false;
			}
			if (n.is(Kind::FUNCTION_CALL) &&
			    (is_aggregate_name(lower(n.name.text)) || is_window_name(lower(n.name.text)))) {
				return false;
			}
			if (n.is(Kind::CONCEPT_SOURCE)) {
				int s = find_source(n.name.text);
				if (n.value.text == "Primitive" || s < 0) {
					return false;
				}
				reads.push_back(sources[s].item);
				continue;
			}
			if (n.is(Kind::COLUMN)) {
				int s = find_source(n.value.text);
				if (s < 0 || !n.children.empty()) {
					return false;
				}
				if (const Mapping *m = storage(s, n.name.text); m && m->kind != Mapping::Kind::FK) {
					return false;
				}
				reads.push_back(sources[s].item);
				continue;
			}
			for (const auto &c : n.children) {
				stack.push_back(&c);
			}
		}
		return true;
	};
	// The key column of a composite identity a node reads, as (source, column index), or (-1, 0).
	auto composite_part = [&](const Node &raw) -> std::pair<int, size_t> {
		const Node &n = unaliased(raw);
		if (!n.is(Kind::COLUMN) || !n.children.empty() || bridge_alias(n.value.text)) {
			return {-1, 0};
		}
		int s = find_source(n.value.text);
		if (s < 0 || !pinned_by_key(s) || sources[s].kind != Source::Kind::Concept) {
			return {-1, 0};
		}
		auto keys = catalog::key_columns(*sources[s].entry);
		if (keys.size() < 2) {
			return {-1, 0};
		}
		auto m = catalog::resolve_member(ctx.catalog, sources[s].concept_name, n.name.text);
		std::string column = m.kind == catalog::Member::Kind::Property ? m.column()
		                     : m.kind == catalog::Member::Kind::None   ? n.name.text
		                                                               : std::string();
		if (m.kind == catalog::Member::Kind::Relationship) {
			const Mapping *stored = storage(s, n.name.text);
			if (stored && stored->kind == Mapping::Kind::FK) {
				column = stored->column;
			}
		}
		auto at = std::find(keys.begin(), keys.end(), column);
		return at == keys.end() ? std::pair<int, size_t>{-1, 0}
		                        : std::pair<int, size_t>{s, static_cast<size_t>(at - keys.begin())};
	};
	// A composite identity is fixed by equalities of each of its key columns with values over other
	// rows (a return's item and ticket compared with a sale's): what those values read fixes it.
	std::map<int, std::map<size_t, std::vector<int>>> composite_reads;
	for (const Node *c : conjuncts) {
		if (c->is(Kind::OPERATION) && (c->name.text == "=" || c->name.text == "==") && c->children.size() == 2) {
			for (int side = 0; side < 2; ++side) {
				auto [s, column] = composite_part(c->children[side]);
				std::vector<int> reads;
				if (s >= 0 && !other_column(c->children[1 - side]) && plain_reads(c->children[1 - side], reads) &&
				    std::find(reads.begin(), reads.end(), sources[s].item) == reads.end()) {
					composite_reads[s].try_emplace(column, std::move(reads));
				}
			}
		}
	}
	for (auto &[s, parts] : composite_reads) {
		if (parts.size() == catalog::key_columns(*sources[s].entry).size()) {
			std::vector<int> from;
			for (auto &[column, reads] : parts) {
				for (int i : reads) {
					if (std::find(from.begin(), from.end(), i) == from.end()) {
						from.push_back(i);
					}
				}
			}
			out.push_back({from, sources[s].item});
		}
	}
	for (const Node *c : conjuncts) {
		if (c->is(Kind::OPERATION) && (c->name.text == "=" || c->name.text == "==") && c->children.size() == 2) {
			const Node &l = unaliased(c->children[0]), &r = unaliased(c->children[1]);
			bool vars = l.is(Kind::CONCEPT_SOURCE) && r.is(Kind::CONCEPT_SOURCE) && l.value.text != "Primitive" &&
			            r.value.text != "Primitive";
			if (vars) {
				// Identity equality compares concept names too: each side fixes the other.
				int a = find_source(l.name.text), b = find_source(r.name.text);
				if (a >= 0 && b >= 0 && sources[a].has_identity() && sources[b].has_identity()) {
					out.push_back({{sources[a].item}, sources[b].item});
					out.push_back({{sources[b].item}, sources[a].item});
				}
				continue;
			}
			for (int side = 0; side < 2; ++side) {
				int s = identity_source(c->children[side]);
				std::vector<int> reads;
				if (s >= 0 && !other_column(c->children[1 - side]) && plain_reads(c->children[1 - side], reads)) {
					out.push_back({reads, sources[s].item, c, &c->children[1 - side]});
				}
			}
			continue;
		}
		if (c->is(Kind::RELATIONSHIP_CALL) && c->children.size() == 1 && c->children[0].is(Kind::CONSTANT)) {
			int s = find_source(c->value.text), t = find_source(c->children[0].value.text);
			const Mapping *m = s >= 0 && t >= 0 ? storage(s, c->name.text) : nullptr;
			if (m && m->kind == Mapping::Kind::FK && pinned_by_key(t) && to_identity(s, c->name.text)) {
				out.push_back({{sources[s].item}, sources[t].item});
			} else if (m && m->kind == Mapping::Kind::FKT && pinned_by_key(s)) {
				out.push_back({{sources[t].item}, sources[s].item});
			}
		}
	}
	return out;
}

std::vector<int> Block::determined(std::vector<int> start, const std::vector<Determines> &edges) const {
	std::vector<bool> fixed(items.size(), false);
	for (int i : start) {
		fixed[i] = true;
	}
	for (bool moved = true; moved;) {
		moved = false;
		for (const auto &e : edges) {
			if (!fixed[e.to] && std::all_of(e.from.begin(), e.from.end(), [&](int i) { return fixed[i]; })) {
				fixed[e.to] = true;
				moved = true;
			}
		}
	}
	std::vector<int> out;
	for (size_t i = 0; i < items.size(); ++i) {
		if (fixed[i]) {
			out.push_back(static_cast<int>(i));
		}
	}
	return out;
}

std::vector<std::string> Block::identity_of(int item) {
	const Item &it = items[item];
	if (it.source < 0) {
		return it.identity;
	}
	const Source &s = sources[it.source];
	if (!s.has_identity()) {
		// No identity: its rows are numbered where a binding needs one.
		numbered.insert(it.source);
		return {s.sql_alias + ".\"_vk_row\""};
	}
	std::vector<std::string> out;
	if (s.hierarchy()) {
		out.push_back(concept_name_sql(it.source));
	}
	for (auto &k : key_parts(it.source, *s.node)) {
		out.push_back(k);
	}
	return out;
}

} // namespace vesk::compile
