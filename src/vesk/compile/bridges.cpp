/*
 * Turns a concept's members into SQL column reads, join items and join conditions, for each way a
 * mapping can store them: a column on the source's table (FK), a column on the target's table
 * (FKT), or a separate bridge table (JT for links, JV for values). member_of resolves the member,
 * bridge_from describes the bridge, and bind_navigation or value_join turns that into entries in
 * items and conditions on the target source. Items are referred to by their index in items, and
 * each scope keeps its own caches of joins already made.
 */
#include "vesk/common/sql_text.hpp"
#include "vesk/compile/block.hpp"
#include "vesk/compile/literal.hpp"

#include <algorithm>

namespace vesk::compile {

using catalog::Mapping;

// Resolves a member for one source, and gives an empty Member for a source that is not a concept.
// Callers that go on to dereference relation therefore need a concept source. An inherited
// property, or a link that is not kept in a bridge table, is refused here unless ancestor_key can
// prove the join that stored_column will later make.
catalog::Member Block::member_of(int source, const std::string &member, const Node &at) {
	const auto &s = sources[source];
	if (s.kind != Source::Kind::Concept) {
		return {};
	}
	auto found = catalog::resolve_member(ctx.catalog, s.concept_name, member);
	if (found.inherited &&
	    (found.kind == catalog::Member::Kind::Property ||
	     (found.relation && found.relation->storage->kind != Mapping::Kind::JT &&
	      found.relation->storage->kind != Mapping::Kind::JV)) &&
	    !ancestor_key(source, found.owner)) {
		// Its value lives on the ancestor's table, whose entities are not this concept's.
		fail(at, "member '" + shown(member) + "' of concept '" + shown(s.concept_name) +
		             "' is stored only on ancestor '" + shown(found.owner) + "', whose entities are not " +
		             shown(s.concept_name) + "'s");
	}
	return found;
}

// Looks for proof that the source's entities share their key with the ancestor, and returns the
// ancestor's key column. With employee(emp_id) and person(person_id), a foreign key from
// employee.emp_id to person.person_id yields "person_id"; without that entry the result is empty.
std::optional<std::string> Block::ancestor_key(int source, const std::string &ancestor) const {
	// A foreign key from the concept's one key column to the ancestor's one key column says each
	// entity is also one of the ancestor's, under the same key.
	const auto &s = sources[source];
	const auto *a = ctx.catalog.find_concept(ancestor);
	// A hierarchy source, one without an identity, or a concept without a table has no single key
	// column to follow, so nothing can be proven.
	if (s.hierarchy() || !s.has_identity() || !s.entry->table || !a || !a->table) {
		return std::nullopt;
	}
	auto own = catalog::key_columns(*s.entry), theirs = catalog::key_columns(*a);
	// One foreign-key entry covers one column, so a composite key on either side cannot be matched
	// by it.
	if (own.size() != 1 || theirs.size() != 1) {
		return std::nullopt;
	}
	auto fk = ctx.catalog.foreign_keys().find({*s.entry->table, own[0]});
	if (fk == ctx.catalog.foreign_keys().end() || fk->second.parent_table != *a->table ||
	    fk->second.parent_column != theirs[0]) {
		return std::nullopt;
	}
	return theirs[0];
}

// Gives the SQL for a member's column, adding a join to the ancestor's table when the member is
// stored there. The member must come from member_of, which has already checked that the ancestor's
// key can be reached.
std::string Block::stored_column(int source, const catalog::Member &m, const std::string &column_name, const Node &at) {
	// Inherited FKT, JT and JV links do not keep their column on the ancestor's row, so they need
	// no ancestor join.
	if (!m.inherited ||
	    (m.kind == catalog::Member::Kind::Relationship && m.relation->storage->kind != Mapping::Kind::FK)) {
		return column(source, column_name);
	}
	// Stored on the ancestor's table: read through a to-one join on the proven key, once per scope.
	const int scope = sources[source].scope;
	// The cache key is the source and the owning ancestor, not the member, so two properties
	// inherited from the same ancestor read different columns of one join.
	auto cached = scopes[scope].ancestors.find({source, m.owner});
	if (cached != scopes[scope].ancestors.end()) {
		touch(cached->second.second);
		return cached->second.first + "." + quote_identifier(column_name);
	}
	// The dereference relies on member_of having refused an inherited property or foreign key for
	// which this would be empty.
	auto key_column = *ancestor_key(source, m.owner);
	Item join;
	join.scope = scope;
	auto alias = quote_identifier(ctx.aliases.make('p'));
	join.sql = quote_identifier(*ctx.catalog.find_concept(m.owner)->table) + " AS " + alias;
	// The id has to equal the slot that push_back fills below, because the ON condition already
	// names it.
	int id = static_cast<int>(items.size());
	join.on.push_back(Cond{"(" + alias + "." + quote_identifier(key_column) + " = " + key(source, at) + ")",
	                       {sources[source].item, id}});
	join.after = {sources[source].item};
	// A left join keeps a source row that has no matching ancestor row; its inherited columns then
	// read as NULL.
	join.left = true;
	join.identity = {alias + "." + quote_identifier(key_column)};
	join.ends = {sources[source].item};
	join.fixed_by_ends = true;
	items.push_back(std::move(join));
	scopes[scope].bridges.push_back(id);
	scopes[scope].ancestors[{source, m.owner}] = {alias, id};
	touch(id);
	return alias + "." + quote_identifier(column_name);
}

const catalog::ForeignKey *Block::fk_entry(const catalog::Member &m) const {
	// The foreign-key store's entry for (the registering concept's table, the column), when it
	// refers to the target concept's table.
	if (m.kind != catalog::Member::Kind::Relationship || m.relation->storage->kind != Mapping::Kind::FK ||
	    !m.relation->target) {
		return nullptr;
	}
	// The lookup uses the member's owner rather than the source's concept, because an inherited
	// foreign key is registered under the ancestor's table.
	const auto *owner = ctx.catalog.find_concept(m.owner);
	const auto *target = ctx.catalog.find_concept(*m.relation->target);
	if (!owner || !owner->table || !target || !target->table) {
		return nullptr;
	}
	auto fk = ctx.catalog.foreign_keys().find({*owner->table, m.relation->storage->column});
	if (fk == ctx.catalog.foreign_keys().end() || fk->second.parent_table != *target->table) {
		return nullptr;
	}
	return &fk->second;
}

// Wraps a column read in a cast when its foreign-key entry names a type to read it as. With
// read_as BIGINT, the read j1.a becomes CAST(j1.a AS BIGINT); without an entry or a type the SQL
// comes back unchanged.
std::string Block::read_in_place(const std::string &sql, const std::string &table, const std::string &column) const {
	auto fk = ctx.catalog.foreign_keys().find({table, column});
	if (fk == ctx.catalog.foreign_keys().end() || !fk->second.read_as) {
		return sql;
	}
	return "CAST(" + sql + " AS " + *fk->second.read_as + ")";
}

std::optional<std::string> Block::fk_parent_column(const catalog::Member &m) const {
	const auto *fk = fk_entry(m);
	return fk ? std::optional<std::string>(fk->parent_column) : std::nullopt;
}

// Tells whether a link's foreign key points at the column that identifies the target. A link
// without a matching entry counts as true, in line with fk_target, which then compares with the
// target's key.
bool Block::fk_refers_to_identity(const catalog::Member &m) const {
	auto parent = fk_parent_column(m);
	if (!parent) {
		return true;
	}
	// The identity's own column: its one key, or the generated text of a composite one.
	const auto keys = catalog::key_columns(*ctx.catalog.find_concept(*m.relation->target));
	// A composite key without an "id" column is identified by generated text under that name. Keys
	// {order_id, line_no} are thus compared as "id", while the single key {sku} is compared as
	// "sku".
	const bool composite = keys.size() > 1 && std::find(keys.begin(), keys.end(), "id") == keys.end();
	return *parent == (composite ? std::string("id") : keys[0]);
}

// The target's side of a foreign-key join: the column the key refers to when the catalog knows it,
// which need not be the target's own key, and otherwise that key.
std::string Block::fk_target(int target, const catalog::Member &m, const Node &at) {
	if (auto parent = fk_parent_column(m)) {
		return column(target, *parent);
	}
	return key(target, at);
}

// Builds the "Concept:key" text that a qualified bridge column holds, such as Person:42. In a
// hierarchy the concept can differ from row to row, so its name is read by SQL instead of being
// written as a literal.
std::string Block::qualified_key(int source, const Node &at) {
	const auto &s = sources[source];
	if (s.hierarchy()) {
		return "concat(" + concept_name_sql(source) + ", ':', " + key(source, at) + ")";
	}
	return "concat(" + text_literal(s.concept_name + ":") + ", " + key(source, at) + ")";
}

// Describes the bridge for a member without adding it to items; the caller does that and then adds
// the new item's id to the conditions. The member must be a relationship with storage.
// distinct_ends asks for one row per pair of ends, and middle adds the column of a third
// participant.
Block::Bridge Block::bridge_from(int source, const std::string &member, const Node &at, bool distinct_ends,
                                 bool middle) {
	const auto &s = sources[source];
	Bridge b;
	b.alias = quote_identifier(ctx.aliases.make('j'));
	auto top = member_of(source, member, at);
	b.mapping = &*top.relation->storage;
	const Mapping &m = *b.mapping;
	const bool value_bridge = m.kind == Mapping::Kind::JV;
	// Each concept the source reads resolves the member itself; concepts that agree share one table.
	std::vector<std::pair<std::string, const Mapping *>> branches;
	bool one_group = true;
	for (const auto &name : s.branches) {
		auto own = catalog::resolve_member(ctx.catalog, name, member);
		const Mapping *mm = own.relation && own.relation->storage ? &*own.relation->storage : b.mapping;
		// A branch without a mapping of its own, or with one of another kind, falls back to the
		// source's mapping, so that all branches can be read with the same column layout.
		if (mm->kind != m.kind) {
			mm = b.mapping;
		}
		// One differing branch is enough to need the tagged union; with no branches at all the
		// plain table is used.
		one_group = one_group && *mm == m;
		branches.emplace_back(name, mm);
	}
	// The middle participant's column is the same in every bridge of a three-role reading.
	std::vector<std::string> cols{m.source_key, m.target_key};
	for (const auto &i : m.index) {
		cols.push_back(i);
	}
	// In a value bridge the target key column already holds the value, so no separate value column
	// is listed.
	if (!value_bridge && m.value_column) {
		cols.push_back(*m.value_column);
	}
	if (middle) {
		cols.push_back(kMiddleColumn);
	}
	// Lists a branch's columns in the same order as cols, since the union pairs them by position.
	// A shorter index list, or a missing value column, borrows the name from the source's mapping.
	auto columns_of = [&](const Mapping &x) {
		std::vector<std::string> own{x.source_key, x.target_key};
		for (size_t i = 0; i < m.index.size(); ++i) {
			own.push_back(i < x.index.size() ? x.index[i] : m.index[i]);
		}
		if (!value_bridge && m.value_column) {
			own.push_back(x.value_column ? *x.value_column : *m.value_column);
		}
		if (middle) {
			own.push_back(kMiddleColumn);
		}
		return own;
	};
	const std::string distinct_middle = middle ? ", " + quote_identifier(kMiddleColumn) : std::string();
	if (one_group) {
		// Index columns let the same two ends occur on several rows. Rows (1, 7, index 0) and (1,
		// 7, index 1) collapse to a single (1, 7) here, so the join does not repeat the pair.
		if (distinct_ends && !m.index.empty()) {
			b.item = "(SELECT DISTINCT " + quote_identifier(m.source_key) + ", " + quote_identifier(m.target_key) +
			         distinct_middle + " FROM " + quote_identifier(m.table) + ")";
		} else {
			b.item = quote_identifier(m.table);
		}
	} else {
		std::string u = "(";
		for (size_t i = 0; i < branches.size(); ++i) {
			auto own = columns_of(*branches[i].second);
			// Each row is tagged with its concept, because the same key value can belong to
			// different entities in different branches.
			u += (i ? " UNION ALL SELECT " : "SELECT ") + text_literal(branches[i].first) + " AS \"_vk_concept\"";
			for (size_t c = 0; c < cols.size(); ++c) {
				u += ", " + quote_identifier(own[c]);
				// Outer SQL uses the names of the source's mapping, so a branch that differs is
				// renamed. If cols starts with cat_id, a branch on dog_id selects dog_id AS
				// cat_id.
				if (own[c] != cols[c]) {
					u += " AS " + quote_identifier(cols[c]);
				}
			}
			u += " FROM " + quote_identifier(branches[i].second->table);
		}
		u += ")";
		// The tag stays inside the DISTINCT; without it, equal keys of two concepts would merge
		// into one row.
		b.item = distinct_ends && !m.index.empty()
		             ? "(SELECT DISTINCT \"_vk_concept\", " + quote_identifier(m.source_key) + ", " +
		                   quote_identifier(m.target_key) + distinct_middle + " FROM " + u + " AS \"_vk_b\")"
		             : u;
	}
	// A row of the item: its ends, its index columns (the value of a value bridge without any),
	// and the concept of a tagged union.
	std::vector<std::string> identity;
	if (!one_group) {
		identity.push_back("_vk_concept");
	}
	identity.push_back(m.source_key);
	if (!value_bridge) {
		identity.push_back(m.target_key);
	}
	if (middle) {
		identity.push_back(kMiddleColumn);
	}
	// The DISTINCT item does not select the index columns, so naming them in the identity would
	// refer to columns it does not have.
	if (!(distinct_ends && !m.index.empty())) {
		identity.insert(identity.end(), m.index.begin(), m.index.end());
	}
	if (value_bridge && m.index.empty()) {
		identity.push_back(m.target_key);
	}
	for (const auto &c : identity) {
		b.identity.push_back(b.alias + "." + quote_identifier(c));
	}
	// Here the source takes its key from this bridge rather than the bridge being matched to the
	// source. held_sql records that read and source_end stays empty, so the caller gets no
	// condition for this side.
	if (s.held_by == &at && !s.held_as_target) {
		sources[source].held_sql = read_in_place(b.alias + "." + quote_identifier(m.source_key), m.table, m.source_key);
		return b;
	}
	std::string end = m.source_qualified ? qualified_key(source, at) : key(source, at);
	std::vector<int> refs{item_of(source)};
	b.source_end.push_back(Cond{"(" + b.alias + "." + quote_identifier(m.source_key) + " = " + end + ")", refs});
	// With several tables in the union, equal keys are not enough: the bridge row's concept must
	// also be the source row's concept.
	if (!one_group) {
		touch(s.item);
		b.source_end.push_back(
		    Cond{"(" + b.alias + ".\"_vk_concept\" = " + s.sql_alias + ".\"_vk_concept\")", {s.item}});
	}
	return b;
}

// The condition lists only the target's item, as the bridge has no id yet; callers append it.
// target_first changes the order of the two sides and nothing else.
Cond Block::far_end(const Bridge &bridge, int target, const Node &at, bool target_first) {
	const Mapping &m = *bridge.mapping;
	std::string end = m.target_qualified ? qualified_key(target, at) : key(target, at);
	std::string col = bridge.alias + "." + quote_identifier(m.target_key);
	return Cond{target_first ? "(" + end + " = " + col + ")" : "(" + col + " = " + end + ")", {item_of(target)}};
}

// Ties the middle participant to its bridge column, compared through key_text rather than key. As
// with far_end, the caller appends the bridge's id.
Cond Block::middle_end(const Bridge &bridge, int middle, const Node &at) {
	return Cond{"(" + bridge.alias + "." + quote_identifier(kMiddleColumn) + " = " + key_text(middle, at) + ")",
	            {sources[middle].item}};
}

void Block::check_participants(const std::string &member, const Mapping &m,
                               const std::vector<const Node *> &participants) {
	// The last participant is the target; a bridge holds one more, the middle of a three-role
	// reading. The first one past those has nowhere to go, and dropping it would drop a condition.
	const size_t columns = m.kind == Mapping::Kind::JT ? 2 : 1;
	if (participants.size() <= columns) {
		return;
	}
	// As the target comes last, this index is the first participant without a column. A bridge
	// given {a, b, target} has two columns and reports b; a foreign key given {a, target} has one
	// and reports a.
	const Node &extra = *participants[columns - 1];
	fail(extra,
	     "relationship '" + shown(member) + "' has no column for participant '" + shown(extra.value.text) + "' (" +
	         (columns == 1 ? "a foreign key links the source to one target"
	                       : "its bridge holds the source, one middle participant and the target") +
	         ")",
	     "link");
}

// Fills in the conditions that tie a navigated source to the source it was reached from, adding a
// bridge item where the mapping needs one.
void Block::bind_navigation(int t) {
	auto &target = sources[t];
	// A source that was not navigated, or that already has a binding or a bridge, is left alone,
	// so repeated calls do not add a second join.
	if (target.nav_from < 0 || !target.binding.empty() || target.pre_bridge >= 0) {
		return;
	}
	const int s = target.nav_from;
	const Node &at = *target.nav_node;
	auto member = member_of(s, target.nav_member, at);
	if (member.kind != catalog::Member::Kind::Relationship || member.relation->storage->kind == Mapping::Kind::JV) {
		fail(at, "member '" + shown(target.nav_member) + "' is not a link to a concept and cannot be navigated");
	}
	const Mapping &m = *member.relation->storage;
	std::vector<int> both{sources[s].item, target.item};
	// An optional link of several participants: the ones before its target.
	std::vector<int> middles;
	if (!target.link_args.empty()) {
		std::vector<const Node *> participants = target.link_args;
		participants.push_back(&at.children[target.link_args.size()]); // the target
		check_participants(target.nav_member, m, participants);
		for (const Node *arg : target.link_args) {
			int mid = find_source(arg->value.text);
			if (mid < 0) {
				fail(*arg, "'" + shown(arg->value.text) + "' names no FROM entry", "link");
			}
			middles.push_back(mid);
		}
	}
	switch (m.kind) {
	case Mapping::Kind::FK: {
		std::vector<int> reads;
		std::string col;
		{
			// stored_column may read through an ancestor join. The items it touches are collected,
			// so that the condition also names that join and not just the two ends.
			RefScope r(*this, reads);
			col = stored_column(s, member, m.column, at);
		}
		for (int i : reads) {
			if (std::find(both.begin(), both.end(), i) == both.end()) {
				both.push_back(i);
			}
		}
		target.binding.push_back(Cond{"(" + fk_target(t, member, at) + " = " + col + ")", both});
		break;
	}
	// The foreign key is on the target's table, so its column is compared with the source's key:
	// order.customer_id = person.id.
	case Mapping::Kind::FKT:
		target.binding.push_back(Cond{"(" + column(t, m.column) + " = " + key(s, at) + ")", both});
		break;
	// JV was refused above, which leaves JT. check_participants has limited it to one middle
	// participant, so a yes or no is enough for bridge_from.
	default: {
		auto b = bridge_from(s, target.nav_member, at, true, !middles.empty());
		Item bridge;
		bridge.scope = target.scope;
		bridge.sql = b.item + " AS " + b.alias;
		bridge.on = b.source_end;
		bridge.pre = true;
		bridge.identity = b.identity;
		bridge.ends = {sources[s].item, target.item};
		for (int mid : middles) {
			bridge.ends.push_back(sources[mid].item);
		}
		bridge.fixed_by_ends = true; // the DISTINCT item when the bridge has index columns
		int id = static_cast<int>(items.size());
		for (auto &c : bridge.on) {
			c.items.push_back(id);
		}
		items.push_back(std::move(bridge));
		scopes[target.scope].bridges.push_back(id);
		target.pre_bridge = id;
		auto far = far_end(b, t, at, true);
		far.items.push_back(id);
		target.binding.push_back(far);
		// Records the bridge's alias under source, member and target. The separator byte keeps "a"
		// + "bc" apart from "ab" + "c".
		scopes[target.scope].links[sources[s].alias + '\x01' + target.nav_member + '\x01' + target.alias] = b.alias;
		for (int mid : middles) {
			auto c = middle_end(b, mid, at);
			c.items.push_back(id);
			target.binding.push_back(std::move(c));
		}
		break;
	}
	}
}

// Joins what a member leads to and returns the SQL for its value: the stored value for JV, the
// target's key otherwise. The result is cached per source and member within the scope.
std::string Block::value_join(int s, const std::string &member_name, int scope, const Node &at) {
	auto cached = scopes[scope].values.find({s, member_name});
	if (cached != scopes[scope].values.end()) {
		// Every use of one member of one source in a scope reads the same joined row.
		touch(cached->second.second);
		return cached->second.first;
	}
	auto member = member_of(s, member_name, at);
	const Mapping &m = *member.relation->storage;
	std::vector<int> after;
	// A source from an outer scope, or one without an item, is not part of this scope's join
	// order, so nothing is recorded to wait for.
	if (int own = item_of(s); own >= 0 && items[own].scope == scope) {
		after.push_back(own);
	}
	std::string value;
	int value_item = -1;
	auto add_bridge = [&](const Bridge &b, bool pre) {
		Item bridge;
		bridge.scope = scope;
		bridge.sql = b.item + " AS " + b.alias;
		bridge.on = b.source_end;
		bridge.after = after;
		// An optional source may have no row, and an inner join to its bridge would then drop the
		// whole result row.
		bridge.left = sources[s].optional;
		bridge.pre = pre;
		bridge.identity = b.identity;
		int id = static_cast<int>(items.size());
		for (auto &c : bridge.on) {
			c.items.push_back(id);
		}
		items.push_back(std::move(bridge));
		scopes[scope].bridges.push_back(id);
		return id;
	};
	if (m.kind == Mapping::Kind::JV) {
		auto b = bridge_from(s, member_name, at, false);
		int id = add_bridge(b, false);
		touch(id);
		value_item = id;
		value = b.alias + "." + quote_identifier(m.target_key);
	} else {
		// The value of a link is the key of its target, so a source for the target concept is
		// added to this scope and marked as navigated from s. It also takes over the optional flag
		// of s.
		const auto &target_concept = member.relation->target ? *member.relation->target : std::string();
		int n = add_engine_target(target_concept, scope, at);
		scopes[scope].sources.push_back(n);
		sources[n].optional = sources[s].optional;
		sources[n].nav_from = s;
		sources[n].nav_member = member_name;
		sources[n].value_target = true;
		if (m.kind == Mapping::Kind::JT) {
			auto b = bridge_from(s, member_name, at, true);
			int id = add_bridge(b, true);
			// The bridge was added before its far side was tied, so its two ends are filled in
			// here, and far_end's condition gets the bridge's id.
			items[id].ends = {sources[s].item, sources[n].item};
			items[id].fixed_by_ends = true;
			sources[n].pre_bridge = id;
			auto far = far_end(b, n, at, true);
			far.items.push_back(id);
			sources[n].binding.push_back(far);
		} else {
			sources[n].binding.push_back(
			    Cond{"(" + column(n, m.column) + " = " + key(s, at) + ")", {sources[s].item, sources[n].item}});
		}
		value = key(n, at);
		value_item = sources[n].item;
	}
	scopes[scope].values[{s, member_name}] = {value, value_item};
	return value;
}

} // namespace vesk::compile
