/*
 * Builds the FROM text of one scope, together with the conditions that cannot stand in any ON.
 * Plain sources are joined in their placed order, bridges slip in as soon as the items they wait
 * for are out, and optional sources follow as LEFT JOINs. The running set of emitted items steers
 * this: a condition can enter an ON when the local items it reads are already in that set.
 * Conjuncts that no optional join takes up are handed back to the caller as leftover.
 */
#include "vesk/compile/block.hpp"

#include <algorithm>
#include <set>

namespace vesk::compile {

namespace {

// [8,IS NOT NULL,,[0,o,...]] and its negation test the outer join's result: they stay in WHERE.
bool presence_of(const Node *n, const std::string &alias) {
	// A condition without a node counts as no presence test, so it stays free to move into an ON.
	if (!n) {
		return false;
	}
	// One NOT is peeled off, so both the test and its negation match; a doubly negated test does
	// not.
	if (n->is(Kind::FUNCTION_CALL) && n->name.text == "NOT" && n->children.size() == 1) {
		n = &n->children[0];
	}
	return n->is(Kind::POSTFIX_OP) && n->children.size() == 1 && n->children[0].is(Kind::CONCEPT_SOURCE) &&
	       n->children[0].name.text == alias;
}

std::string on_text(const std::vector<Cond> &conds) {
	std::vector<std::string> parts;
	for (const auto &c : conds) {
		parts.push_back(c.sql);
	}
	return and_all(parts);
}

} // namespace

Block::FromClause Block::from_clause(int scope, std::vector<Cond> conjuncts, const std::set<int> *skip) {
	FromClause out;
	auto skipped = [&](int item) { return skip && skip->count(item); };
	std::set<int> emitted;
	std::set<int> done_bridges;
	auto local = [&](int item) { return items[item].scope == scope; };
	// Conditions that can stand in the ON of `item`: every item they read is local and emitted.
	auto split = [&](std::vector<Cond> conds, std::vector<Cond> &on, std::vector<Cond> &rest) {
		for (auto &c : conds) {
			bool ready = true;
			for (int i : c.items) {
				ready = ready && local(i) && emitted.count(i);
			}
			(ready ? on : rest).push_back(std::move(c));
		}
	};
	// The item joins the emitted set before the split, so conditions on the item itself count as
	// ready. With 1 already out and 2 being emitted, a condition on {1, 2} goes to the ON and one
	// on {2, 3} to WHERE. The first item has no ON, so its ready conditions go to WHERE too.
	auto emit = [&](int item, const std::string &sql, std::vector<Cond> conds, bool left) {
		bool first = emitted.empty();
		emitted.insert(item);
		std::vector<Cond> on, rest;
		split(std::move(conds), on, rest);
		if (first) {
			out.from = "FROM " + sql;
			for (auto &c : on) {
				out.where.push_back(std::move(c));
			}
		} else if (!on.empty()) {
			out.from += std::string(left ? " LEFT JOIN " : " INNER JOIN ") + sql + " ON " + on_text(on);
		} else {
			out.from += std::string(left ? " LEFT JOIN " : " CROSS JOIN ") + sql + (left ? " ON (TRUE)" : "");
		}
		for (auto &c : rest) {
			out.where.push_back(std::move(c));
		}
	};
	auto flush_bridges = [&]() {
		for (int b : scopes[scope].bridges) {
			if (done_bridges.count(b) || items[b].pre || skipped(b)) {
				continue;
			}
			// A bridge with an empty after list is ready at once, which is how one can open the
			// FROM before any source.
			bool ready =
			    std::all_of(items[b].after.begin(), items[b].after.end(), [&](int i) { return emitted.count(i); });
			if (ready) {
				done_bridges.insert(b);
				emit(b, items[b].sql, items[b].on, items[b].left && !emitted.empty());
			}
		}
	};
	flush_bridges();
	const auto &placed = scopes[scope].sources;
	for (int s : placed) {
		if (sources[s].optional || skipped(sources[s].item)) {
			continue;
		}
		if (sources[s].pre_bridge >= 0 && !skipped(sources[s].pre_bridge)) {
			int b = sources[s].pre_bridge;
			done_bridges.insert(b);
			emit(b, items[b].sql, items[b].on, false);
		}
		emit(sources[s].item, from_item(s), sources[s].binding, false);
		flush_bridges();
	}
	// Optional groups, each after what its ON clause reads.
	std::set<int> pending(placed.begin(), placed.end());
	for (auto it = pending.begin(); it != pending.end();) {
		it = sources[*it].optional && !skipped(sources[*it].item) ? std::next(it) : pending.erase(it);
	}
	std::vector<int> order(placed.begin(), placed.end());
	while (!pending.empty()) {
		int o = -1;
		// An optional source waits while the source it navigates from is pending: if 3 starts from
		// 5, then 5 is joined first. A round that finds no candidate means a cycle.
		for (int s : order) {
			if (pending.count(s) && (sources[s].nav_from < 0 || !pending.count(sources[s].nav_from))) {
				o = s;
				break;
			}
		}
		if (o < 0) {
			fail(*sources[*pending.begin()].node, "optional sources depend on each other in a cycle");
		}
		pending.erase(o);
		// With nothing but optional sources, a one-row table gives the LEFT JOIN a left side. The
		// -1 matches no item; it only makes the set non-empty, so a later emit joins instead of
		// starting a new FROM.
		if (emitted.empty()) {
			out.from = "FROM (SELECT 1 AS \"x\") AS \"_vk_one\"";
			emitted.insert(-1);
		}
		auto &src = sources[o];
		std::string group = from_item(o);
		// The constant column turns NULL when the LEFT JOIN finds no match, which tells a missing
		// row from a row of NULLs. Cutting at the last " AS " drops the old alias, so it can be
		// given again outside.
		if (!src.has_identity()) {
			group = "(SELECT *, TRUE AS \"_vk_present\" FROM " + group.substr(0, group.rfind(" AS ")) + ") AS " +
			        src.sql_alias;
		}
		std::vector<int> group_items{src.item};
		std::vector<Cond> inner, outer_conds;
		if (src.pre_bridge >= 0) {
			int b = src.pre_bridge;
			done_bridges.insert(b);
			group_items.push_back(b);
			// The far end joins inside the group; the near end ties the group to the outer side.
			for (auto &c : src.binding) {
				inner.push_back(c);
			}
			// The parentheses make bridge and source match or miss as one unit.
			group = "(" + items[b].sql + " INNER JOIN " + group + " ON " + on_text(inner) + ")";
			for (auto &c : items[b].on) {
				outer_conds.push_back(c);
			}
		} else {
			for (auto &c : src.binding) {
				outer_conds.push_back(c);
			}
		}
		for (int g : group_items) {
			emitted.insert(g);
		}
		// Conditions on the optional side pick what is attached, not which outer rows survive.
		std::vector<Cond> keep;
		for (auto &c : conjuncts) {
			bool reads_o = std::find(c.items.begin(), c.items.end(), src.item) != c.items.end();
			// Unlike in split, items of other scopes do not hold a condition back here. One that
			// reads a local item still to come stays in conjuncts for a later group or the
			// leftover.
			bool ready =
			    std::all_of(c.items.begin(), c.items.end(), [&](int i) { return !local(i) || emitted.count(i); });
			if (reads_o && ready && !c.aggregate && !c.qualify && !presence_of(c.node, src.alias)) {
				outer_conds.push_back(std::move(c));
			} else {
				keep.push_back(std::move(c));
			}
		}
		conjuncts = std::move(keep);
		std::vector<Cond> on, rest;
		for (auto &c : outer_conds) {
			// In a nested scope, a condition that reads an item of another scope goes to WHERE
			// instead of this ON.
			bool outer_ref = std::any_of(c.items.begin(), c.items.end(), [&](int i) { return !local(i); });
			(outer_ref && scope != 0 ? rest : on).push_back(std::move(c));
		}
		out.from += " LEFT JOIN " + group + " ON " + (on.empty() ? std::string("(TRUE)") : on_text(on));
		for (auto &c : rest) {
			out.where.push_back(std::move(c));
		}
		flush_bridges();
	}
	// Bridges whose ends never came (a link with both ends outside) cannot stay unjoined.
	for (int b : scopes[scope].bridges) {
		if (!done_bridges.count(b) && !skipped(b)) {
			done_bridges.insert(b);
			emit(b, items[b].sql, items[b].on, false);
		}
	}
	out.leftover = std::move(conjuncts);
	return out;
}

} // namespace vesk::compile
