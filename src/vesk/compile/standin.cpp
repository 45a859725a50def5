// Identities that a foreign key already holds: a variable the query reads only for its identity,
// tied by an equality to another variable's foreign key whose store entry says every value has its
// row (no orphans), is not joined; the key's column is read in its place, and where the key may be
// unknown a null test keeps out the rows the join would have dropped.
#include "vesk/compile/block.hpp"

#include <algorithm>

namespace vesk::compile {

using catalog::Mapping;

namespace {

bool optional_mark(const Node &n) {
	return n.is(Kind::CONSTANT) && n.name.text == "optional" && n.value.text == "true";
}

bool is_equality(const Node &n) {
	return n.is(Kind::OPERATION) && (n.name.text == "=" || n.name.text == "==") && n.children.size() == 2;
}

} // namespace

namespace {

// A value relation kept beside the key (a rule body's read of its component): joined on the identity.
bool kept_by_key(const catalog::Member &m) {
	return m.kind == catalog::Member::Kind::Relationship && m.relation->storage &&
	       m.relation->storage->kind == Mapping::Kind::JV && m.relation->storage->index.empty();
}

} // namespace

void Block::set_apart(int s) {
	auto &root = scopes[0].sources;
	root.erase(std::remove(root.begin(), root.end(), s), root.end());
	const int away = new_scope(Scope::Kind::Presence, 0, nullptr);
	sources[s].scope = away;
	items[sources[s].item].scope = away;
	scopes[away].sources.push_back(s);
}

void Block::stand_in_identities() {
	const bool rule_body = &query == ctx.identity_root;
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
		bool nullable = false;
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
				    *member.relation->target != sources[s].concept_name || fk->parent_column != key_column) {
					continue;
				}
				tie = c;
				nullable = !fk->child_not_null.value_or(false);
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
		// Everything else reads only its identity: as a key, a value, or its key column. An aggregate
		// whose argument reads it counts its bindings, which the holder's rows would multiply.
		bool only_identity = true;
		struct Visit {
			const Node *n, *parent;
			bool argument;           // within an aggregate's argument
			const Node *arguments{}; // the innermost aggregate it is within
		};
		std::vector<Visit> stack;
		for (const Node *section : {projections, filters, group_by, options}) {
			if (section) {
				stack.push_back({section, nullptr, false});
			}
		}
		// A rule body's read of a value kept beside its key, in an aggregate whose argument reads
		// the holder too: the holder's rows fix the variable, so its bindings are the holder's.
		auto fixed_by_holder = [&](const Node &n, const Node *aggregate) {
			if (!rule_body || !aggregate || !n.is(Kind::COLUMN) || n.value.text != sources[s].alias ||
			    !n.children.empty() ||
			    !kept_by_key(catalog::resolve_member(ctx.catalog, sources[s].concept_name, n.name.text))) {
				return false;
			}
			std::vector<const Node *> below{aggregate};
			while (!below.empty()) {
				const Node *m = below.back();
				below.pop_back();
				if (m->is(Kind::COLUMN) && m->value.text == sources[holder].alias) {
					return true;
				}
				for (const auto &c : m->children) {
					below.push_back(&c);
				}
			}
			return false;
		};
		auto reads_s = [&](const Node &n) {
			return (n.is(Kind::CONCEPT_SOURCE) && n.name.text == sources[s].alias) ||
			       (n.is(Kind::COLUMN) && n.value.text == sources[s].alias);
		};
		while (!stack.empty() && only_identity) {
			auto [n, parent, argument, aggregate] = stack.back();
			stack.pop_back();
			if (n == tie || n->is(Kind::QUERY) || n->is(Kind::SET_OPERATION)) {
				continue;
			}
			if (argument && reads_s(*n)) {
				only_identity = fixed_by_holder(*n, aggregate);
				continue;
			}
			if (n->is(Kind::FUNCTION_CALL) && is_aggregate_name(lower(n->name.text))) {
				for (const auto &c : n->children) {
					bool own = c.is(Kind::FILTERS) || c.is(Kind::GROUP_BY) ||
					           (c.is(Kind::CONSTANT) && c.name.text == "vesk_scalar_agg") ||
					           (c.is(Kind::FUNCTION_CALL) && c.name.text == "string_join_sep");
					stack.push_back({&c, n, argument || !own, n});
				}
				continue;
			}
			if (n->is(Kind::CONCEPT_SOURCE) && n->name.text == sources[s].alias) {
				// A projection of the whole variable gives its properties (in a rule body its identity);
				// a presence test, a link or an equality with another variable read more than a key's value.
				only_identity = parent && (rule_body || !parent->is(Kind::PROJECTIONS)) &&
				                !parent->is(Kind::POSTFIX_OP) && !parent->is(Kind::RELATIONSHIP_CALL) &&
				                !parent->is(Kind::NARY_CALL) && !is_equality(*parent) && n->children.empty();
				continue;
			}
			if ((n->is(Kind::RELATIONSHIP_CALL) || n->is(Kind::NARY_CALL)) && n->value.text == sources[s].alias) {
				only_identity = false;
				continue;
			}
			if (n->is(Kind::CONSTANT) && parent &&
			    (parent->is(Kind::RELATIONSHIP_CALL) || parent->is(Kind::NARY_CALL)) &&
			    n->value.text == sources[s].alias) {
				only_identity = n->name.text.empty() && n->children.empty() && bridge_participant(*parent);
				continue;
			}
			if (n->is(Kind::COLUMN) &&
			    (n->value.text == sources[s].alias ||
			     (bridge_alias(n->value.text) && n->value.text.find(sources[s].alias) != std::string::npos))) {
				auto member = catalog::resolve_member(ctx.catalog, sources[s].concept_name, n->name.text);
				only_identity = n->children.empty() && !bridge_alias(n->value.text) &&
				                ((member.kind == catalog::Member::Kind::Property && member.column() == key_column) ||
				                 (member.kind == catalog::Member::Kind::None && n->name.text == key_column) ||
				                 (rule_body && kept_by_key(member)));
				continue;
			}
			for (const auto &c : n->children) {
				stack.push_back({&c, n, argument, aggregate});
			}
		}
		if (!only_identity) {
			continue;
		}
		sources[s].stand_in = {holder, held};
		consumed.insert(tie);
		if (nullable) {
			null_tested[tie] = s;
		}
		set_apart(s);
	}
}

// Whether a link's participants (its target and middle, not its source) are tied by their keys
// alone: a link over one bridge table, whose rows name each participant by its identity.
bool Block::bridge_participant(const Node &link) const {
	const int from = find_source(link.value.text);
	if (from < 0 || sources[from].kind != Source::Kind::Concept || sources[from].hierarchy()) {
		return false;
	}
	auto member = catalog::resolve_member(ctx.catalog, sources[from].concept_name, link.name.text);
	return member.kind == catalog::Member::Kind::Relationship && member.relation->storage &&
	       member.relation->storage->kind == Mapping::Kind::JT;
}

// A link with one participant, its target: a binary link, or a valued one whose values follow it.
bool Block::one_participant(const Node &link) const {
	if (!(link.is(Kind::RELATIONSHIP_CALL) && link.children.size() == 1) &&
	    !(link.is(Kind::NARY_CALL) && !link.children.empty())) {
		return false;
	}
	const Node &target = link.children[0];
	if (!target.is(Kind::CONSTANT) || !target.name.text.empty() || !target.children.empty() ||
	    find_source(target.value.text) < 0) {
		return false;
	}
	for (size_t i = 1; i < link.children.size(); ++i) {
		const Node &v = link.children[i];
		if (optional_mark(v) ||
		    (v.is(Kind::CONSTANT) && v.name.text.empty() && v.children.empty() && find_source(v.value.text) >= 0)) {
			return false;
		}
	}
	return true;
}

// Whether a valued link's values read the variable.
bool Block::names_value(const Node &link, const std::string &alias) {
	std::vector<const Node *> stack;
	for (size_t i = 1; i < link.children.size(); ++i) {
		stack.push_back(&link.children[i]);
	}
	while (!stack.empty()) {
		const Node *n = stack.back();
		stack.pop_back();
		if (n->name.text == alias || n->value.text == alias) {
			return true;
		}
		for (const auto &c : n->children) {
			stack.push_back(&c);
		}
	}
	return false;
}

bool Block::holds_end(const Node &link, int s, bool as_target) const {
	// A binary link over one bridge table whose end at s has a never-unknown foreign key to the
	// identity of s's table: every bridge row's end is an entity of s. A valued link's values
	// follow its one participant.
	if (!one_participant(link)) {
		return false;
	}
	const int from = find_source(link.value.text), to = find_source(link.children[0].value.text);
	if (from < 0 || to < 0 || from == to || (as_target ? to : from) != s ||
	    sources[from].kind != Source::Kind::Concept || sources[from].hierarchy()) {
		return false;
	}
	auto member = catalog::resolve_member(ctx.catalog, sources[from].concept_name, link.name.text);
	if (member.kind != catalog::Member::Kind::Relationship || !member.relation->storage) {
		return false;
	}
	const Mapping &m = *member.relation->storage;
	if (m.kind != Mapping::Kind::JT || !m.index.empty() || m.source_qualified || m.target_qualified ||
	    !sources[s].entry->table) {
		return false;
	}
	auto fk = ctx.catalog.foreign_keys().find({m.table, as_target ? m.target_key : m.source_key});
	return fk != ctx.catalog.foreign_keys().end() && fk->second.parent_table == *sources[s].entry->table &&
	       fk->second.parent_column == catalog::key_columns(*sources[s].entry)[0] &&
	       fk->second.child_not_null.value_or(false);
}

// Whether a link's column sits in the row of the end that `at_target` names: a foreign key on the
// source's table read at its source, or one on the target's table read at its target. Reading it
// needs that row, so the end cannot be held by another link's bridge.
bool Block::column_of_own_row(const Node &link, bool at_target) const {
	const int from = find_source(link.value.text);
	if (from < 0 || sources[from].kind != Source::Kind::Concept) {
		return false;
	}
	auto member = catalog::resolve_member(ctx.catalog, sources[from].concept_name, link.name.text);
	if (member.kind != catalog::Member::Kind::Relationship || !member.relation->storage) {
		return false;
	}
	const auto kind = member.relation->storage->kind;
	return at_target ? kind == Mapping::Kind::FKT : kind == Mapping::Kind::FK;
}

void Block::stand_in_link_ends() {
	// Conditions bind in this order (values a valued link binds first); a held variable's first
	// mention must be the link that holds it.
	std::vector<const Node *> ordered;
	for (int pass = 0; pass < 2; ++pass) {
		for (const Node *c : conjuncts) {
			if (binds_by_link(*c) == (pass == 0)) {
				ordered.push_back(c);
			}
		}
	}
	auto mentions = [](const Node &root, const std::string &alias) {
		std::vector<const Node *> stack{&root};
		while (!stack.empty()) {
			const Node *n = stack.back();
			stack.pop_back();
			if (n->name.text == alias || n->value.text == alias ||
			    (n->is(Kind::COLUMN) && n->value.text.find(alias) != std::string::npos)) {
				return true;
			}
			for (const auto &c : n->children) {
				stack.push_back(&c);
			}
		}
		return false;
	};
	for (size_t si = 0; si < sources.size(); ++si) {
		const int s = static_cast<int>(si);
		Source &src = sources[s];
		if (src.kind != Source::Kind::Concept || !src.has_identity() || src.hierarchy() || src.view_sql ||
		    src.optional || src.implicit || src.engine || src.path || src.scope != 0 || src.nav_from >= 0 ||
		    src.stand_in.first >= 0 || catalog::key_columns(*src.entry).size() != 1 ||
		    std::any_of(sources.begin(), sources.end(), [&](const Source &t) { return t.nav_from == s; })) {
			continue;
		}
		const std::string &alias = src.alias;
		const std::string key_column = catalog::key_columns(*src.entry)[0];
		auto reads_key = [&](const Node &n) {
			if (!n.is(Kind::COLUMN) || n.value.text != alias || !n.children.empty()) {
				return false;
			}
			auto member = catalog::resolve_member(ctx.catalog, src.concept_name, n.name.text);
			return (member.kind == catalog::Member::Kind::Property && member.column() == key_column) ||
			       (member.kind == catalog::Member::Kind::None && n.name.text == key_column);
		};
		// Its identity equal to what does not name it (a Magic Sets filter's `m.id == x.id`): the
		// bridge's end compares in its place.
		auto identity_equality = [&](const Node &c) {
			if (!is_equality(c)) {
				return false;
			}
			for (int side = 0; side < 2; ++side) {
				if (reads_key(c.children[side]) && !mentions(c.children[1 - side], alias)) {
					return true;
				}
			}
			return false;
		};
		// The holder: the first condition naming it. Every other condition naming it is a binary
		// link with it at an end, or its identity's equality to a term without it.
		const Node *holder = nullptr;
		bool as_target = false, ok = true;
		for (const Node *c : ordered) {
			if (!ok || !mentions(*c, alias)) {
				continue;
			}
			const bool binary = one_participant(*c);
			const bool at_source = binary && c->value.text == alias;
			const bool at_target = binary && c->children[0].value.text == alias && !names_value(*c, alias);
			if (!holder) {
				ok = at_source != at_target && holds_end(*c, s, at_target);
				holder = c;
				as_target = at_target;
			} else {
				ok = (binary && at_source != at_target && !names_value(*c, alias) &&
				      !column_of_own_row(*c, at_target)) ||
				     identity_equality(*c);
			}
		}
		if (!ok || !holder) {
			continue;
		}
		// The heads and keys read only its identity: the variable itself, its key column, a value
		// kept beside its key, or a link's own bridge row.
		std::vector<std::pair<const Node *, const Node *>> stack; // node, parent
		for (const Node *section : {projections, group_by}) {
			if (section) {
				stack.emplace_back(section, nullptr);
			}
		}
		if (options && mentions(*options, alias)) {
			continue;
		}
		while (!stack.empty() && ok) {
			auto [n, parent] = stack.back();
			stack.pop_back();
			if (n->is(Kind::CONCEPT_SOURCE) && n->name.text == alias) {
				ok = parent && (parent == projections || parent == group_by) && n->children.empty();
				continue;
			}
			if (n->is(Kind::COLUMN) && bridge_alias(n->value.text)) {
				ok = n->children.empty();
				continue;
			}
			if (n->is(Kind::COLUMN) && n->value.text == alias) {
				auto member = catalog::resolve_member(ctx.catalog, src.concept_name, n->name.text);
				ok =
				    n->children.empty() &&
				    ((member.kind == catalog::Member::Kind::Property && member.column() == key_column) ||
					 (member.kind == catalog::Member::Kind::None && n->name.text == key_column) || kept_by_key(member));
				continue;
			}
			if (n->is(Kind::QUERY) || n->is(Kind::SET_OPERATION)) {
				ok = !mentions(*n, alias);
				continue;
			}
			if (n->name.text == alias || n->value.text == alias) {
				ok = false;
				continue;
			}
			for (const auto &c : n->children) {
				stack.emplace_back(&c, n);
			}
		}
		if (!ok) {
			continue;
		}
		src.held_by = holder;
		src.held_as_target = as_target;
		set_apart(s);
	}
}

} // namespace vesk::compile
