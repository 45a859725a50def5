/*
 * Renders the conditions of a query scope as SQL: links between concept variables, tests of
 * many-valued members, negation, presence and subqueries. The main path is conjuncts_of, which
 * takes the list flatten makes, drops what is bound elsewhere or constantly true, joins bridge
 * tables through link and join_item, and returns the rest as Cond values. For an EXISTS,
 * scoped_subquery first asks key_membership whether an IN test can replace it. The methods share
 * the block's sources, items, scopes and recorded equality operands, so rendering a node can add
 * joins and bindings as well as return text.
 */
#include "vesk/common/sql_text.hpp"
#include "vesk/compile/block.hpp"
#include "vesk/compile/literal.hpp"

#include <algorithm>
#include <cmath>

namespace vesk::compile {

using catalog::Mapping;

namespace {

// link has to skip this mark before sorting its children, or the mark would fail as an unexpected
// child or count as a value of a valued link.
bool optional_mark(const Node &n) {
	return n.is(Kind::CONSTANT) && n.name.text == "optional" && n.value.text == "true";
}

// many_valued_test treats such a right-hand side like a node that has no second operand.
bool is_null_leaf(const Node &n) {
	return n.is(Kind::CONSTANT) && n.name.text.empty() && (n.value.text.empty() || n.value.text == "null");
}

// An empty list gives an empty string, so a caller that writes WHERE in front needs at least one
// part or a check of its own.
std::string join_and(const std::vector<std::string> &parts) {
	std::string out;
	for (size_t i = 0; i < parts.size(); ++i) {
		out += (i ? " AND " : "") + parts[i];
	}
	return out;
}

} // namespace

// Walks with an explicit stack instead of recursion. Children are pushed in reverse so that they
// pop in written order: a & (b & c) gives a, b, c. A conjunction without children adds nothing to
// out.
void Block::flatten(const Node &node, std::vector<const Node *> &out) {
	std::vector<const Node *> stack{&node};
	while (!stack.empty()) {
		const Node *n = stack.back();
		stack.pop_back();
		bool and_node = n->is(Kind::CONJUNCTION) || (n->is(Kind::OPERATION) && n->name.text == "&");
		if (and_node) {
			for (auto it = n->children.rbegin(); it != n->children.rend(); ++it) {
				stack.push_back(&*it);
			}
		} else {
			out.push_back(n);
		}
	}
}

// 1 true, 0 false, 2 unknown; nullopt when the condition reads anything but literals.
std::optional<int> Block::constant_truth(const Node &node) {
	struct Value {
		enum { Null, Bool, Number, Text } kind;
		bool b = false;
		double n = 0;
		std::string t;
	};
	// Only an unnamed constant without children counts as a literal. A literal class not listed
	// below also gives nullopt, which leaves the whole condition undecided.
	auto value_of = [](const Node &n) -> std::optional<Value> {
		if (!n.is(Kind::CONSTANT) || !n.name.text.empty() || !n.children.empty()) {
			return std::nullopt;
		}
		auto lit = read_literal(n.value.text);
		if (!lit) {
			return std::nullopt;
		}
		switch (lit->kind) {
		case Literal::Class::Null:
			return Value{Value::Null, false, 0, {}};
		case Literal::Class::Boolean:
			return Value{Value::Bool, lit->truth, 0, {}};
		case Literal::Class::Integer:
		case Literal::Class::Decimal:
			// Integers and decimals share one kind, so 1 and 1.0 compare as equal instead of
			// falling out as mixed kinds.
			return Value{Value::Number, false, std::strtod(lit->text.c_str(), nullptr), {}};
		case Literal::Class::Text:
			return Value{Value::Text, false, 0, lit->text};
		default:
			return std::nullopt;
		}
	};
	if (node.is(Kind::CONSTANT)) {
		auto v = value_of(node);
		// A bare number or text is no truth value, so its meaning as a condition is left undecided
		// here.
		if (!v || (v->kind != Value::Null && v->kind != Value::Bool)) {
			return std::nullopt;
		}
		return v->kind == Value::Null ? 2 : (v->b ? 1 : 0);
	}
	if (node.is(Kind::FUNCTION_CALL) && node.name.text == "NOT" && node.children.size() == 1) {
		auto t = constant_truth(node.children[0]);
		// Negation swaps 1 and 0, while unknown stays 2, as in SQL's three-valued logic.
		return t ? std::optional<int>(*t == 2 ? 2 : 1 - *t) : std::nullopt;
	}
	if (!node.is(Kind::OPERATION)) {
		return std::nullopt;
	}
	const auto &op = node.name.text;
	// Membership in an empty list is settled without looking at the left operand, which may
	// therefore be a column.
	if ((op == "in" || op == "not in") && node.children.size() == 2 && node.children[1].is(Kind::LIST) &&
	    node.children[1].children.empty()) {
		return op == "in" ? 0 : 1;
	}
	// A comparison with no operands at all serves as a constant: = and == are true, != is false.
	if (node.children.empty() && (op == "=" || op == "==" || op == "!=")) {
		return op == "!=" ? 0 : 1;
	}
	if (node.children.size() != 2) {
		return std::nullopt;
	}
	auto a = value_of(node.children[0]), b = value_of(node.children[1]);
	if (!a || !b) {
		return std::nullopt;
	}
	// Comparing with null is unknown even for null = null. Operators outside this list stay
	// undecided.
	if (a->kind == Value::Null || b->kind == Value::Null) {
		return op == "=" || op == "==" || op == "!=" || op == "<" || op == "<=" || op == ">" || op == ">="
		           ? std::optional<int>(2)
				   : std::nullopt;
	}
	// A comparison of mixed kinds, such as a number with a text, would depend on the database's
	// casts, so no answer is given.
	if (a->kind != b->kind) {
		return std::nullopt;
	}
	// A three-way result, -1, 0 or 1, serves the six operators below. For 2 < 10 it is -1, so the
	// condition gives 1; for 2 >= 10 the same -1 gives 0.
	int c = 0;
	if (a->kind == Value::Number) {
		c = a->n < b->n ? -1 : (a->n > b->n ? 1 : 0);
	} else if (a->kind == Value::Text) {
		c = a->t.compare(b->t) < 0 ? -1 : (a->t == b->t ? 0 : 1);
	} else {
		c = a->b == b->b ? 0 : (a->b ? 1 : -1);
	}
	if (op == "=" || op == "==") {
		return c == 0;
	}
	if (op == "!=") {
		return c != 0;
	}
	if (op == "<") {
		return c < 0;
	}
	if (op == "<=") {
		return c <= 0;
	}
	if (op == ">") {
		return c > 0;
	}
	if (op == ">=") {
		return c >= 0;
	}
	return std::nullopt;
}

// The conditions that tie source s through member to its participants (the last is the target; a
// three-role link names its middle first), with the bridge they read when the storage is a bridge.
std::vector<Cond> Block::link_conditions(int s, const std::string &member, const std::vector<int> &targets,
                                         const std::vector<const Node *> &participants, bool middle, const Node &at,
                                         std::string &bridge_sql, std::string &bridge_alias, Bridge *bridge) {
	auto m = member_of(s, member, at);
	if (m.kind != catalog::Member::Kind::Relationship) {
		fail(at, "concept '" + shown(sources[s].concept_name) + "' has no relationship '" + shown(member) + "'",
		     "link");
	}
	const Mapping &map = *m.relation->storage;
	if (map.kind == Mapping::Kind::JV) {
		fail(at, "'" + shown(member) + "' links to values, not to a concept", "link");
	}
	// This check comes before targets is indexed below, and it applies to foreign keys and bridges
	// alike.
	check_participants(member, map, participants);
	std::vector<Cond> out;
	// Under FK the source row stores the target's key; under FKT the target row stores the
	// source's key. Either way one equality ties the two items.
	if (map.kind == Mapping::Kind::FK || map.kind == Mapping::Kind::FKT) {
		int t = targets[0];
		if (map.kind == Mapping::Kind::FK) {
			Cond c;
			c.items = {sources[s].item, sources[t].item};
			{
				// The recording on c.items ends with this inner block, before c is moved into out.
				RefScope r(*this, c.items);
				c.sql = "(" + stored_column(s, m, map.column, at) + " = " + fk_target(t, m, at) + ")";
			}
			out.push_back(std::move(c));
		} else {
			out.push_back(
			    Cond{"(" + column(t, map.column) + " = " + key(s, at) + ")", {sources[s].item, sources[t].item}});
		}
		// bridge_sql is still as the caller passed it. link passes it empty and later reads that
		// as a sign that there is no bridge to join.
		return out;
	}
	auto b = bridge_from(s, member, at, false, middle);
	bridge_sql = b.item;
	bridge_alias = b.alias;
	if (bridge) {
		*bridge = b;
	}
	out = b.source_end;
	// The last target is the far end and is tied separately, so this loop runs only for three-role
	// links: with targets {4, 7} it ties 4 and leaves 7.
	for (size_t i = 0; i + 1 < targets.size(); ++i) {
		out.push_back(middle_end(b, targets[i], at));
	}
	if (auto &t = sources[targets.back()]; t.held_by == &at && t.held_as_target) {
		// The bridge's end is the target's identity: nothing to tie.
		t.held_sql = read_in_place(b.alias + "." + quote_identifier(map.target_key), map.table, map.target_key);
	} else {
		out.push_back(far_end(b, targets.back(), at, false));
	}
	return out;
}

// Adds a joined item to the scope and works out which items must precede it in FROM. For a join
// with id 5 whose conditions read items 0 and 2 of the same scope, after becomes {0, 2}. Items of
// other scopes are not listed, since they are not part of this FROM.
int Block::join_item(int scope, std::string sql, std::vector<Cond> on) {
	Item item;
	item.scope = scope;
	item.sql = std::move(sql);
	// The id is the position the item will take, so nothing may be added to items before the
	// push_back below.
	const int id = static_cast<int>(items.size());
	for (auto &c : on) {
		c.items.push_back(id);
		for (int i : c.items) {
			// The test i != id must come first: the new item is not in items yet, and items[id]
			// would read past its end.
			if (i != id && items[i].scope == scope &&
			    std::find(item.after.begin(), item.after.end(), i) == item.after.end()) {
				item.after.push_back(i);
			}
		}
	}
	// The conditions move only after the loop, because the loop adds the new id to each of them.
	item.on = std::move(on);
	items.push_back(std::move(item));
	scopes[scope].bridges.push_back(id);
	return id;
}

// Gives a condition as text when the storage has no bridge or as_join is false. When it joins a
// bridge, the conditions go into the join and the returned text is empty, so such a caller has
// nothing to add to WHERE.
std::string Block::link(const Node &node, Pos pos, bool as_join) {
	if (is_graph_call(node)) {
		return graph_call(node, pos, as_join);
	}
	int s = find_source(node.value.text);
	if (s < 0) {
		fail(node, "'" + shown(node.value.text) + "' names no FROM entry", "link");
	}
	if (sources[s].kind != Source::Kind::Concept) {
		fail(node, "'" + shown(node.value.text) + "' is not a concept variable", "link");
	}
	const bool valued = node.is(Kind::NARY_CALL);
	// One [5,,alias] per participant in call order, the target last; a VALUED link's value and
	// index nodes follow its participants.
	std::vector<int> targets;
	std::vector<const Node *> participants, values;
	for (const auto &c : node.children) {
		if (optional_mark(c)) {
			continue;
		}
		// Participants end at the first value. After that, a constant that happens to name a FROM
		// entry is still taken as a value.
		if (c.is(Kind::CONSTANT) && c.name.text.empty() && c.children.empty() && values.empty() &&
		    find_source(c.value.text) >= 0) {
			targets.push_back(find_source(c.value.text));
			participants.push_back(&c);
			continue;
		}
		if (!valued) {
			if (c.is(Kind::CONSTANT) && c.name.text.empty()) {
				fail(c, "'" + shown(c.value.text) + "' names no FROM entry", "link");
			}
			fail(c, "unexpected child of a link", "link");
		}
		values.push_back(&c);
	}
	if (targets.empty()) {
		fail(node, "a link needs a target", "link");
	}
	std::vector<std::pair<std::string, std::string>> binds; // value variables the bridge binds
	std::string bridge_sql, alias;
	Bridge made;
	// The middle column is read for a middle participant, or by a VALUED link's value past the
	// bridge's value and index columns.
	bool middle = targets.size() > 1;
	// With one index column, the value and index take two values, so a third one (3 > 1 + 1) reads
	// the middle column. The checks on relation and storage let a member that is no relationship
	// reach the proper error in link_conditions.
	if (valued && !middle) {
		auto m = member_of(s, node.name.text, node);
		middle = m.relation && m.relation->storage && values.size() > 1 + m.relation->storage->index.size();
	}
	auto conds = link_conditions(s, node.name.text, targets, participants, middle, node, bridge_sql, alias, &made);
	const auto &link_identity = made.identity;
	const bool link_fixed = made.mapping && made.mapping->index.empty();
	if (valued) {
		auto m = member_of(s, node.name.text, node);
		const Mapping &map = *m.relation->storage;
		if (map.kind != Mapping::Kind::JT || !map.value_column) {
			fail(node, "'" + shown(node.name.text) + "' has no value column", "valued link");
		}
		// Values match columns by position: the value column, then the index columns, then the
		// middle column if no participant has taken it. Fewer values than columns is allowed, and
		// the remaining columns go untested.
		std::vector<std::string> cols{*map.value_column};
		cols.insert(cols.end(), map.index.begin(), map.index.end());
		if (targets.size() == 1) {
			cols.push_back(kMiddleColumn);
		}
		if (values.size() > cols.size()) {
			fail(node, "a valued link with more values than its bridge has columns", "valued link");
		}
		for (size_t i = 0; i < values.size(); ++i) {
			const Node &v = *values[i];
			if (v.is(Kind::CONCEPT_SOURCE) && v.value.text == "Primitive" && !bound_value(v.name.text, pos.scope)) {
				// An unbound value variable takes the bridge column: only a joined bridge has one.
				if (!as_join || bridge_sql.empty()) {
					fail(v,
					     "value variable '" + shown(v.name.text) +
					         "' cannot be bound inside a disjunction, negation or aggregate filter",
					     "value variable");
				}
				binds.emplace_back(v.name.text, alias + "." + quote_identifier(cols[i]));
				continue;
			}
			// The item list can start empty because join_item adds the bridge's own id to every
			// condition it gets.
			conds.push_back(
			    Cond{"(" + alias + "." + quote_identifier(cols[i]) + " = " + expr(v, {pos.scope, false}) + ")", {}});
		}
	}
	// Foreign-key storage needs no extra table, so the equality itself is the result, whether or
	// not a join was asked for.
	if (bridge_sql.empty()) {
		std::vector<std::string> parts;
		for (auto &c : conds) {
			parts.push_back(c.sql);
		}
		return parts.size() == 1 ? parts[0] : "(" + join_and(parts) + ")";
	}
	if (as_join) {
		// conds is moved away here. The id it returns is needed by everything below that refers to
		// the bridge.
		int id = join_item(pos.scope, bridge_sql + " AS " + alias, std::move(conds));
		// Variables whose identity lives in this bridge can be located only now that the bridge
		// has an id.
		for (int end : targets) {
			if (sources[end].held_by == &node) {
				sources[end].held_item = id;
			}
		}
		if (sources[s].held_by == &node) {
			sources[s].held_item = id;
		}
		Item &bridge = items[id];
		bridge.identity = link_identity;
		bridge.ends.push_back(sources[s].item);
		for (int t : targets) {
			bridge.ends.push_back(sources[t].item);
		}
		bridge.fixed_by_ends = link_fixed;
		// A bound variable records the bridge as the item it depends on, so a condition that reads
		// it can be placed after that join.
		for (auto &[name, column] : binds) {
			scopes[pos.scope].bound[name] = Bound{column, {id}};
		}
		// The separator character keeps the three parts apart, so that "ab" with "c" cannot give
		// the same key as "a" with "bc".
		scopes[pos.scope].links[sources[s].alias + '\x01' + node.name.text + '\x01' + sources[targets.back()].alias] =
		    alias;
		return {};
	}
	std::vector<std::string> parts;
	for (auto &c : conds) {
		parts.push_back(c.sql);
	}
	// Without a join, the link is only tested. EXISTS leaves the row count alone even when several
	// bridge rows match.
	return hoistable("(EXISTS (SELECT 1 FROM " + bridge_sql + " AS " + alias + " WHERE " + join_and(parts) + "))",
	                 pos.scope);
}

// [2,=,,[1,m,v] X] and its kin when m holds many values: a test of the entity, not a join.
std::string Block::many_valued_test(const Node &node, Pos pos, bool &handled) {
	// While handled stays false the empty result means "not my case", and the caller must render
	// the node some other way.
	handled = false;
	const auto &ch = node.children;
	if (ch.empty()) {
		return {};
	}
	const Node &left = ch[0];
	const bool negated = node.name.text == "!=";
	Pos value{pos.scope, false};
	// An indexed value: [2,=,,[1,r,s I1..In] V].
	if (left.is(Kind::COLUMN) && !left.children.empty()) {
		int s = find_source(left.value.text);
		if (s < 0) {
			fail(left, "'" + shown(left.value.text) + "' names no FROM entry");
		}
		auto m = member_of(s, left.name.text, left);
		// The test relies on short-circuiting: storage is read only once the member is known to be
		// a relationship.
		if (m.kind != catalog::Member::Kind::Relationship || m.relation->storage->kind != Mapping::Kind::JV ||
		    m.relation->storage->index.size() < left.children.size()) {
			fail(left, "index children need a value bridge with that many index columns");
		}
		const Mapping &map = *m.relation->storage;
		auto b = bridge_from(s, left.name.text, left, false);
		std::vector<std::string> parts;
		for (auto &c : b.source_end) {
			parts.push_back(c.sql);
		}
		// Index children fill the index columns from the left. With two index columns and one
		// child, only the first column is compared.
		for (size_t i = 0; i < left.children.size(); ++i) {
			parts.push_back("(" + b.alias + "." + quote_identifier(map.index[i]) + " = " +
			                expr(left.children[i], value) + ")");
		}
		if (ch.size() > 1 && !is_null_leaf(ch[1])) {
			parts.push_back("(" + b.alias + "." + quote_identifier(map.target_key) + " = " + expr(ch[1], value) + ")");
		}
		handled = true;
		std::string test = "(EXISTS (SELECT 1 FROM " + b.item + " AS " + b.alias + " WHERE " + join_and(parts) + "))";
		return hoistable(negated ? "(NOT " + test + ")" : test, pos.scope);
	}
	if (!is_many_valued(left, pos) || ch.size() > 2) {
		return {};
	}
	int s = find_source(left.value.text);
	auto m = member_of(s, left.name.text, left);
	const Mapping &map = *m.relation->storage;
	const bool no_value = ch.size() == 1 || is_null_leaf(ch[1]);
	handled = true;
	std::vector<std::string> parts;
	std::string from;
	if (map.kind == Mapping::Kind::FKT) {
		// The target's own table stands in for the bridge.
		const auto &target = m.relation->target ? *m.relation->target : std::string();
		// The target gets a scope of its own under the caller's, so it stands in the FROM of this
		// EXISTS and not in the caller's.
		int scope = new_scope(Scope::Kind::Aggregate, pos.scope, nullptr);
		int t = add_engine_target(target, scope, left);
		// A fresh alias keeps the target apart from other uses of the same table in the statement.
		sources[t].alias = ctx.aliases.make('j');
		sources[t].sql_alias = quote_identifier(sources[t].alias);
		parts.push_back("(" + column(t, map.column) + " = " + key(s, left) + ")");
		if (!no_value) {
			// A right-hand side that names a FROM entry is compared by identity; any other is
			// rendered as a value and compared with the target's key.
			if (ch[1].is(Kind::CONCEPT_SOURCE) && find_source(ch[1].name.text) >= 0) {
				parts.push_back(identity_equality(t, find_source(ch[1].name.text), node));
			} else {
				parts.push_back("(" + key(t, left) + " = " + expr(ch[1], value) + ")");
			}
		}
		from = from_item(t);
	} else {
		auto b = bridge_from(s, left.name.text, left, false);
		for (auto &c : b.source_end) {
			parts.push_back(c.sql);
		}
		if (!no_value) {
			const Node &x = ch[1];
			std::string col = b.alias + "." + quote_identifier(map.target_key);
			int t = x.is(Kind::CONCEPT_SOURCE) ? find_source(x.name.text) : -1;
			if (map.kind == Mapping::Kind::JV) {
				parts.push_back("(" + col + " = " + expr(x, value) + ")");
			} else if (t >= 0) {
				parts.push_back(far_end(b, t, node, false).sql);
			} else {
				std::string v = expr(x, value);
				// A qualified target column holds the concept's name before the key, so the plain
				// value gets the same prefix: for a target Store and the value 7, the comparison
				// is with 'Store:7'.
				if (map.target_qualified) {
					v = "concat(" + text_literal((m.relation->target ? *m.relation->target : std::string()) + ":") +
					    ", " + v + ")";
				}
				parts.push_back("(" + col + " = " + v + ")");
			}
		}
		from = b.item + " AS " + b.alias;
	}
	std::string exists = "EXISTS (SELECT 1 FROM " + from + " WHERE " + join_and(parts) + ")";
	// Without a value the question is whether the member has any row, so the sense turns round: =
	// null means no row exists, and != null means one does.
	if (no_value) {
		return hoistable(negated ? "(" + exists + ")" : "(NOT " + exists + ")", pos.scope);
	}
	// With a value, != holds only when no row carries it. An entity with the values 1 and 2 fails
	// the test != 1, although 2 differs from 1.
	return hoistable(negated ? "(NOT (" + exists + "))" : "(" + exists + ")", pos.scope);
}

// An operand that brings variables of its own needs a subquery, since NOT must range over all
// their rows. Otherwise a plain NOT around the expression is enough.
std::string Block::negation(const Node &node, Pos pos) {
	auto it = node_scopes.find(&node);
	if (it != node_scopes.end() && !scopes[it->second].sources.empty()) {
		std::vector<const Node *> operand;
		flatten(node.children[0], operand);
		return scoped_subquery(it->second, operand, "1", "NOT EXISTS ");
	}
	int scope = it != node_scopes.end() ? effective(it->second) : pos.scope;
	return "(NOT " + expr(node.children[0], {scope, true}) + ")";
}

std::string Block::presence(const Node &node, Pos pos) {
	if (node.name.text != "IS NOT NULL" && node.name.text != "IS NULL") {
		fail(node, "unsupported postfix operator '" + shown(node.name.text) + "'");
	}
	if (node.children.size() != 1) {
		fail(node, "a presence test needs one operand");
	}
	const bool is_null = node.name.text == "IS NULL";
	const Node &x = node.children[0];
	if (x.is(Kind::CONCEPT_SOURCE) && x.value.text != "Primitive") {
		auto it = node_scopes.find(&node);
		// Only IS NOT NULL takes the subquery. IS NULL goes on to the test of the variable's key
		// below.
		if (it != node_scopes.end() && !scopes[it->second].sources.empty() && !is_null) {
			return scoped_subquery(it->second, {}, "1", "EXISTS ");
		}
		int s = find_source(x.name.text);
		if (s < 0) {
			fail(x, "variable '" + shown(x.name.text) + "' names no FROM entry");
		}
		std::string test;
		// A source without identity has no key to test. If it is optional, its marker column tells
		// whether a row was joined; if not, the constant TRUE makes IS NOT NULL hold and IS NULL
		// fail.
		if (!sources[s].has_identity()) {
			touch(sources[s].item);
			test = sources[s].optional ? sources[s].sql_alias + ".\"_vk_present\"" : "TRUE";
		} else {
			// Testing the first part of the key is enough to tell a joined row from a missing one.
			test = key_parts(s, x)[0];
		}
		return "(" + test + (is_null ? " IS NULL)" : " IS NOT NULL)");
	}
	if (is_many_valued(x, pos)) {
		// For a member without index children, the one-operand probe turns IS NULL into NOT EXISTS
		// and IS NOT NULL into EXISTS. handled needs no check, because a many-valued operand
		// standing alone is a case the callee takes.
		Node probe(Kind::OPERATION, nodetext::Field(is_null ? "=" : "!=", true), nodetext::Field());
		probe.offset = node.offset;
		probe.children.push_back(x);
		bool handled = false;
		auto out = many_valued_test(probe, pos, handled);
		return out;
	}
	return "(" + expr(x, {pos.scope, false}) + (is_null ? " IS NULL)" : " IS NOT NULL)");
}

std::vector<Cond> Block::conjuncts_of(int scope, const std::vector<const Node *> &nodes, bool root) {
	std::vector<Cond> out;
	if (!root) {
		bind_values(scope, nodes); // the root binds once, over all its conjuncts
	}
	// A VALUED link that binds a value variable joins first, so the conditions reading it can.
	std::vector<const Node *> ordered;
	// Two passes keep the written order within each group, which a single sort would have to
	// promise as well.
	for (const Node *n : nodes) {
		if (binds_by_link(*n)) {
			ordered.push_back(n);
		}
	}
	for (const Node *n : nodes) {
		if (!binds_by_link(*n)) {
			ordered.push_back(n);
		}
	}
	for (const Node *n : ordered) {
		// A node can be rendered more than once, and key_membership would otherwise pair new text
		// with old operands.
		conjunct_operands.erase(n); // what an earlier rendering recorded
		conjunct_operand_reads.erase(n);
		if (auto tested = null_tested.find(n); tested != null_tested.end()) {
			const auto &[holder, held] = sources[tested->second].stand_in;
			Cond c;
			RefScope r(*this, c.items);
			c.sql = "(" + column(holder, held) + " IS NOT NULL)";
			out.push_back(std::move(c));
			continue;
		}
		if (optional_links.count(n) || consumed.count(n)) {
			continue; // it binds its optional target, or a value variable
		}
		// A true conjunct is dropped. A false or unknown one is still rendered, and at the root it
		// also marks the contradiction, because WHERE keeps no row in either case.
		if (auto truth = constant_truth(*n)) {
			if (*truth == 1) {
				continue;
			}
			if (root) {
				contradiction = true;
			}
		}
		Cond c;
		c.node = n;
		if (is_graph_call(*n)) {
			std::vector<int> ignored;
			RefScope r(*this, ignored);
			graph_call(*n, {scope, true}, true);
			continue;
		}
		if ((n->is(Kind::RELATIONSHIP_CALL) || n->is(Kind::NARY_CALL)) && find_source(n->value.text) >= 0) {
			// A positive link with an end in this scope joins its bridge here.
			// A variable a bridge end holds belongs to the root scope.
			auto here = [&](int t) { return sources[t].scope == scope || (sources[t].held_by && scope == 0); };
			bool end_here = here(find_source(n->value.text));
			for (const auto &ch : n->children) {
				int t = ch.is(Kind::CONSTANT) && ch.name.text.empty() ? find_source(ch.value.text) : -1;
				end_here = end_here || (t >= 0 && here(t));
			}
			auto m = member_of(find_source(n->value.text), n->name.text, *n);
			// Only bridge storage is joined here. Foreign-key links, and links with no end in this
			// scope, go on to expr and become ordinary conditions.
			if (end_here && m.kind == catalog::Member::Kind::Relationship &&
			    m.relation->storage->kind == Mapping::Kind::JT) {
				// The join carries its own conditions, so what is read while building it belongs
				// to no Cond of this list.
				std::vector<int> ignored;
				RefScope r(*this, ignored);
				link(*n, {scope, true}, true);
				continue;
			}
		}
		if (n->is(Kind::FUNCTION_CALL) &&
		    (lower(n->name.text) == "top" || lower(n->name.text) == "bottom" || lower(n->name.text) == "top_distinct" ||
		     lower(n->name.text) == "bottom_distinct")) {
			RefScope r(*this, c.items);
			c.sql = top_k(*n, {scope, true});
			// A ranking test depends on a window over the rows, so it is marked for QUALIFY and
			// not for WHERE.
			c.qualify = true;
			out.push_back(std::move(c));
			continue;
		}
		{
			RefScope r(*this, c.items);
			if (n->is(Kind::QUERY) || n->is(Kind::SET_OPERATION)) {
				c.sql = embedded(*n, {scope, true}, "exists");
			} else {
				// Clearing the marker first ensures that a match below comes from this rendering.
				// It matches only if the conjunct itself is the equality, not something nested
				// inside it.
				equality_node = nullptr;
				c.sql = expr(*n, {scope, true});
				if (equality_node == n) {
					conjunct_operands[n] = equality_operands;
					conjunct_operand_reads[n] = equality_reads;
				}
				// A subquery left for assembly is a parenthesised unit already.
				auto held = fragments_in(c.sql);
				bool one_subquery = held.size() == 1 && fragments[held[0]].aggregate < 0 &&
				                    c.sql == placeholder(held[0]) && one_unit(fragments[held[0]].sql);
				if (!one_subquery) {
					// The parts are later joined with AND, so a bare OR would bind wrongly without
					// parentheses.
					c.sql = as_unit(c.sql);
				}
			}
		}
		// Whether it holds an aggregate read in the block is known once the aggregates have forms.
		c.qualify = root && holds_window(*n);
		out.push_back(std::move(c));
	}
	return out;
}

// Flattens the clause to plain text: conditions that from_clause could not place in a join follow
// its WHERE conditions, and both end up joined with AND.
Block::ScopeText Block::scope_text(int scope, std::vector<Cond> conds) {
	auto clause = from_clause(scope, std::move(conds));
	ScopeText out;
	out.from = std::move(clause.from);
	for (auto &c : clause.where) {
		out.where.push_back(std::move(c.sql));
	}
	for (auto &c : clause.leftover) {
		out.where.push_back(std::move(c.sql));
	}
	return out;
}

std::string Block::scoped_subquery(int scope, const std::vector<const Node *> &conjuncts, const std::string &select,
                                   const std::string &prefix, bool hoist) {
	// Navigation is bound before the conjuncts are rendered, since their text may read what it
	// sets up.
	for (int s : scopes[scope].sources) {
		bind_navigation(s);
	}
	auto conds = conjuncts_of(scope, conjuncts, false);
	// Only a pure existence test can become a membership test; any other select list needs its
	// rows. On nullopt conds is still whole and serves the ordinary subquery below.
	if (select == "1" && (prefix == "EXISTS " || prefix == "NOT EXISTS ")) {
		if (auto member = key_membership(scope, conds, prefix == "NOT EXISTS ", false)) {
			return hoist ? hoistable(*member, scopes[scope].parent) : *member;
		}
	}
	auto text = scope_text(scope, std::move(conds));
	std::string out = "(" + prefix + "(SELECT " + select;
	if (!text.from.empty()) {
		out += " " + text.from;
	}
	if (!text.where.empty()) {
		out += " WHERE " + join_and(text.where);
	}
	return hoist ? hoistable(out + "))", scopes[scope].parent) : out + "))";
}

// Tries to rewrite a correlated EXISTS as value IN (SELECT identity ...), which needs exactly one
// condition that reads outside the scope, and that one a recorded equality. Each refusal must come
// before conds is changed, because the caller goes on to use it.
std::optional<std::string> Block::key_membership(int scope, std::vector<Cond> &conds, bool none, bool plain) {
	auto inside = [&](int item) { return is_ancestor(scope, items[item].scope); };
	// A condition that reads no items counts as inside, since all_of holds for an empty list.
	auto reads_outside = [&](const Cond &c) { return !std::all_of(c.items.begin(), c.items.end(), inside); };
	// The scope's own joins read nothing outside, and no outer join keeps rows of its own.
	for (int s : scopes[scope].sources) {
		const Source &src = sources[s];
		if (src.optional || src.path || src.engine ||
		    std::any_of(src.binding.begin(), src.binding.end(), reads_outside)) {
			return std::nullopt;
		}
	}
	for (int b : scopes[scope].bridges) {
		if (std::any_of(items[b].on.begin(), items[b].on.end(), reads_outside)) {
			return std::nullopt;
		}
	}
	int tie = -1;
	for (size_t i = 0; i < conds.size(); ++i) {
		if (reads_outside(conds[i])) {
			// A second condition reading outside would leave the subquery correlated, so the
			// rewrite is given up.
			if (tie >= 0) {
				return std::nullopt;
			}
			tie = static_cast<int>(i);
		}
	}
	auto operands = tie < 0 ? conjunct_operands.end() : conjunct_operands.find(conds[tie].node);
	if (operands == conjunct_operands.end()) {
		return std::nullopt;
	}
	const Cond &c = conds[tie];
	// The equality fixes an entity of the scope by a value over the outside alone.
	std::optional<size_t> value_side;
	for (const auto &d : determinations({c.node})) {
		const Source *held = items[d.to].source >= 0 ? &sources[items[d.to].source] : nullptr;
		if (d.by != c.node || !held || held->scope != scope || held->stand_in.first >= 0 || held->held_by ||
		    d.from.empty() || std::any_of(d.from.begin(), d.from.end(), inside)) {
			continue;
		}
		// If the equality also read another item of the scope, its outer side could not stand
		// alone before IN.
		if (std::none_of(c.items.begin(), c.items.end(), [&](int i) { return i != d.to && inside(i); })) {
			value_side = d.value == &c.node->children[0] ? 0 : 1;
			break;
		}
	}
	// Or an equality of values, fixing nothing, of the scope's rows with one over the outside
	// alone (a store's state with the state of the outer store): the outside value's membership in
	// the values the scope's rows give, which the database computes once, not per outer value.
	if (auto reads = conjunct_operand_reads.find(c.node);
	    !value_side && reads != conjunct_operand_reads.end() && determinations({c.node}).empty()) {
		// Either operand may be the inner one. For inner.state = outer.state, k = 0 finds the
		// inner reads first, so value_side becomes 1. Both sides must read something, so an
		// equality with a literal does not qualify.
		for (size_t k = 0; k < 2 && !value_side; ++k) {
			const auto &in = reads->second[k], &out = reads->second[1 - k];
			if (!in.empty() && !out.empty() && std::all_of(in.begin(), in.end(), inside) &&
			    std::none_of(out.begin(), out.end(), inside)) {
				value_side = 1 - k;
			}
		}
	}
	if (!value_side) {
		return std::nullopt;
	}
	// Both texts are copied out first. The reference c points into conds and must not be used
	// after the erase below.
	const std::string value = operands->second[*value_side], identity = operands->second[1 - *value_side];
	// The tying equality is now expressed by IN itself; left in place, it would keep the subquery
	// correlated.
	conds.erase(conds.begin() + tie);
	auto text = scope_text(scope, std::move(conds));
	std::string in = "(" + value + " IN (SELECT " + identity + " " + text.from +
	                 (text.where.empty() ? std::string() : " WHERE " + join_and(text.where)) + "))";
	// IN can give null where EXISTS gives false: 3 IN (1, NULL) is null. Taking that as false
	// before negating gives true, the answer of NOT EXISTS.
	if (none) {
		return "(NOT coalesce(" + in + ", false))";
	}
	// In the plain form a null result is passed on, so it suits only a caller for whom null and
	// false mean the same.
	return plain ? in : "coalesce(" + in + ", false)";
}

} // namespace vesk::compile
