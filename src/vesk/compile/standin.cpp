// Identities that a foreign key already holds: a variable the query reads only for its identity,
// tied by an equality to another variable's foreign key whose store entry says every value has its
// row (no orphans, never unknown), is not joined; the key's column is read in its place.
#include "vesk/compile/block.hpp"

#include <algorithm>

namespace vesk::compile {

using catalog::Mapping;

namespace {

bool is_equality(const Node &n) {
	return n.is(Kind::OPERATION) && (n.name.text == "=" || n.name.text == "==") && n.children.size() == 2;
}

} // namespace

void Block::stand_in_identities() {
	// A variable of the block's own rows over one table.
	auto plain = [&](int s) {
		const Source &src = sources[s];
		return src.kind == Source::Kind::Concept && src.has_identity() && !src.hierarchy() && !src.view_sql &&
		       !src.optional && !src.implicit && !src.engine && !src.path && src.scope == 0;
	};
	for (size_t si = 0; si < sources.size(); ++si) {
		const int s = static_cast<int>(si);
		if (!plain(s) || sources[s].nav_from >= 0 || catalog::key_columns(*sources[s].entry).size() != 1 ||
		    std::any_of(sources.begin(), sources.end(), [&](const Source &t) { return t.nav_from == s; })) {
			continue;
		}
		const std::string key_column = catalog::key_columns(*sources[s].entry)[0];
		// The one conjunct that ties it: its identity equal to a foreign key of another variable.
		const Node *tie = nullptr;
		int holder = -1;
		std::string held;
		for (const Node *c : conjuncts) {
			if (!is_equality(*c)) {
				continue;
			}
			for (int side = 0; side < 2 && !tie; ++side) {
				const Node &v = c->children[side], &m = c->children[1 - side];
				if (!v.is(Kind::CONCEPT_SOURCE) || v.name.text != sources[s].alias || !m.is(Kind::COLUMN) ||
				    !m.children.empty() || bridge_alias(m.value.text)) {
					continue;
				}
				int l = find_source(m.value.text);
				if (l < 0 || l == s || !plain(l)) {
					continue;
				}
				auto member = catalog::resolve_member(ctx.catalog, sources[l].concept_name, m.name.text);
				const catalog::ForeignKey *fk = fk_entry(member);
				if (!fk || member.owner != sources[l].concept_name ||
				    *member.relation->target != sources[s].concept_name || fk->parent_column != key_column ||
				    !fk->child_not_null.value_or(false)) {
					continue;
				}
				tie = c;
				holder = l;
				held = member.relation->storage->column;
			}
			if (tie) {
				break;
			}
		}
		if (!tie) {
			continue;
		}
		// Everything else reads only its identity: as a key, a value, or its key column.
		bool only_identity = true;
		std::vector<std::pair<const Node *, const Node *>> stack; // node, parent
		for (const Node *section : {projections, filters, group_by, options}) {
			if (section) {
				stack.emplace_back(section, nullptr);
			}
		}
		while (!stack.empty() && only_identity) {
			auto [n, parent] = stack.back();
			stack.pop_back();
			if (n == tie || n->is(Kind::QUERY) || n->is(Kind::SET_OPERATION)) {
				continue;
			}
			if (n->is(Kind::CONCEPT_SOURCE) && n->name.text == sources[s].alias) {
				// A projection of the whole variable gives its properties; a presence test, a link or an
				// equality with another variable read more than a key's value.
				only_identity = parent && !parent->is(Kind::PROJECTIONS) && !parent->is(Kind::POSTFIX_OP) &&
				                !parent->is(Kind::RELATIONSHIP_CALL) && !parent->is(Kind::NARY_CALL) &&
				                !is_equality(*parent) && n->children.empty();
				continue;
			}
			if ((n->is(Kind::RELATIONSHIP_CALL) || n->is(Kind::NARY_CALL)) && n->value.text == sources[s].alias) {
				only_identity = false;
				continue;
			}
			if (n->is(Kind::CONSTANT) && parent &&
			    (parent->is(Kind::RELATIONSHIP_CALL) || parent->is(Kind::NARY_CALL)) &&
			    n->value.text == sources[s].alias) {
				only_identity = false;
				continue;
			}
			if (n->is(Kind::COLUMN) &&
			    (n->value.text == sources[s].alias ||
			     (bridge_alias(n->value.text) && n->value.text.find(sources[s].alias) != std::string::npos))) {
				auto member = catalog::resolve_member(ctx.catalog, sources[s].concept_name, n->name.text);
				only_identity = n->children.empty() && !bridge_alias(n->value.text) &&
				                ((member.kind == catalog::Member::Kind::Property && member.column() == key_column) ||
				                 (member.kind == catalog::Member::Kind::None && n->name.text == key_column));
				continue;
			}
			for (const auto &c : n->children) {
				stack.emplace_back(&c, n);
			}
		}
		if (!only_identity) {
			continue;
		}
		sources[s].stand_in = {holder, held};
		consumed.insert(tie);
		// Out of every scope: nothing joins it.
		auto &root = scopes[0].sources;
		root.erase(std::remove(root.begin(), root.end(), s), root.end());
		const int away = new_scope(Scope::Kind::Presence, 0, nullptr);
		sources[s].scope = away;
		items[sources[s].item].scope = away;
		scopes[away].sources.push_back(s);
	}
}

} // namespace vesk::compile
