#include "vesk/compile/block.hpp"
#include "vesk/common/sql_text.hpp"
#include "vesk/compile/carried_sql.hpp"

#include <algorithm>
#include <numeric>
#include <set>

namespace vesk::compile {

namespace {

bool optional_mark(const Node &n) {
	return n.is(Kind::CONSTANT) && n.name.text == "optional" && n.value.text == "true";
}

std::string join(const std::vector<std::string> &parts, const char *sep) {
	std::string out;
	for (size_t i = 0; i < parts.size(); ++i) {
		out += (i ? sep : "") + parts[i];
	}
	return out;
}

} // namespace

Block::Block(Context &context, const Node &node) : ctx(context), query(node) {
}

void Block::read_sections() {
	static constexpr Kind kOrder[] = {Kind::PROJECTIONS,   Kind::FILTERS, Kind::GROUP_BY,
	                                  Kind::FROM_CONCEPTS, Kind::CTES,    Kind::OPTIONS};
	static constexpr const char *kNames[] = {"PROJECTIONS", "FILTERS", "GROUP_BY", "FROM_CONCEPTS", "CTES", "OPTIONS"};
	const auto &ch = query.children;
	if (ch.size() > 6) {
		fail(ch[6], "a QUERY has at most six sections");
	}
	const Node *found[6] = {};
	for (size_t i = 0; i < 6; ++i) {
		if (i >= ch.size()) {
			if (i == 5) {
				break;
			}
			fail(query, "QUERY section " + std::to_string(i + 1) + " must be " + kNames[i] + " (kind " +
			                std::to_string(nodetext::number(kOrder[i])) + ")");
		}
		if (ch[i].kind != nodetext::number(kOrder[i])) {
			fail(ch[i], "QUERY section " + std::to_string(i + 1) + " must be " + kNames[i] + " (kind " +
			                std::to_string(nodetext::number(kOrder[i])) + ")");
		}
		found[i] = &ch[i];
	}
	projections = found[0];
	filters = found[1];
	group_by = found[2];
	from = found[3];
	ctes = found[4];
	options = found[5];
	if (!group_by->name.text.empty() && group_by->name.text != "rollup") {
		fail(*group_by, "GROUP_BY is named '' or 'rollup'");
	}
}

std::string Block::ctes_prefix() {
	std::vector<std::string> parts;
	for (const auto &e : ctes->children) {
		if (!e.is(Kind::CONSTANT) || e.name.text.empty()) {
			fail(e, "a CTES entry must be a CONSTANT naming the CTE");
		}
		if (std::find(cte_names.begin(), cte_names.end(), e.name.text) != cte_names.end()) {
			fail(e, "CTE '" + shown(e.name.text) + "' is named twice");
		}
		cte_names.push_back(e.name.text);
		CarriedSql carried;
		auto problem = check_carried_sql(e.value.text, CarriedSql::Use::Statement, carried);
		if (!problem.empty()) {
			fail(e, "embedded SQL for '" + shown(e.name.text) + "' " + problem, "CTE");
		}
		if (carried.parameter && ctx.road == CompileRoad::Direct) {
			fail(e, "query parameter '" + shown(*carried.parameter) + "' needs a value: run the query with params",
			     "CTE");
		}
		std::pair<std::string, std::string> entry{e.name.text, carried.sql};
		if (std::find(ctx.ctes.begin(), ctx.ctes.end(), entry) != ctx.ctes.end()) {
			continue; // an enclosing statement defines it, and the same
		}
		ctx.ctes.push_back(std::move(entry));
		++own_ctes;
		parts.push_back(quote_identifier(e.name.text) + " AS (" + carried.sql + ")");
	}
	return parts.empty() ? std::string() : "WITH " + join(parts, ", ") + " ";
}

bool Block::distinct_changes_nothing(const std::vector<Column> &columns) {
	// Each row of a block that does not aggregate is one binding of its items: where the columns
	// hold the identities of items that fix every other, no two rows are alike.
	if (!distinct || aggregated) {
		return false;
	}
	std::vector<int> root, shown;
	for (size_t i = 0; i < items.size(); ++i) {
		if (items[i].scope != 0) {
			continue;
		}
		root.push_back(static_cast<int>(i));
		const int s = items[i].source;
		if (s < 0 || !sources[s].has_identity() || sources[s].path) {
			continue;
		}
		std::vector<int> ignored;
		RefScope r(*this, ignored);
		const auto identity = identity_of(static_cast<int>(i));
		bool all = !identity.empty();
		for (const auto &part : identity) {
			all = all && std::any_of(columns.begin(), columns.end(), [&](const Column &c) { return c.sql == part; });
		}
		if (all) {
			shown.push_back(static_cast<int>(i));
		}
	}
	const auto fixed = determined(shown, determinations(conjuncts));
	return !root.empty() && std::all_of(root.begin(), root.end(),
	                                    [&](int i) { return std::find(fixed.begin(), fixed.end(), i) != fixed.end(); });
}

Unit Block::compile() {
	read_sections();
	const std::string with = ctes_prefix();
	build_sources();
	occurrences.resize(sources.size());
	new_scope(Scope::Kind::Root, -1, nullptr);

	for (const auto &f : filters->children) {
		flatten(f, conjuncts);
	}
	// An optional link binds its target like an optional navigation.
	for (const Node *c : conjuncts) {
		if (!c->is(Kind::RELATIONSHIP_CALL) || c->children.size() < 2 || !optional_mark(c->children.back())) {
			continue;
		}
		int s = find_source(c->value.text);
		const Node &last_target = c->children[c->children.size() - 2];
		int o = find_source(last_target.value.text);
		if (s < 0 || o < 0 || o == s || sources[o].nav_from >= 0 || o < s) {
			continue;
		}
		sources[o].nav_from = s;
		sources[o].nav_member = c->name.text;
		sources[o].nav_node = c;
		sources[o].optional = true;
		for (size_t i = 0; i + 2 < c->children.size(); ++i) {
			sources[o].link_args.push_back(&c->children[i]);
		}
		optional_links[c] = o;
	}
	for (size_t s = 0; s < sources.size(); ++s) {
		if (sources[s].nav_from >= 0 && sources[sources[s].nav_from].optional) {
			sources[s].optional = true;
		}
	}

	// Occurrences, and the scopes that negations, presence tests and aggregates open.
	for (const auto &p : projections->children) {
		collect(p, 0, false);
	}
	for (const auto &g : group_by->children) {
		collect(g, 0, false);
	}
	if (options) {
		for (const auto &o : options->children) {
			collect(o, 0, false);
		}
	}
	for (const Node *c : conjuncts) {
		if (c->is(Kind::POSTFIX_OP) && c->name.text == "IS NOT NULL" && c->children.size() == 1 &&
		    c->children[0].is(Kind::CONCEPT_SOURCE) && find_source(c->children[0].name.text) >= 0) {
			int p = new_scope(Scope::Kind::Presence, 0, c);
			occurs(find_source(c->children[0].name.text), p);
			continue;
		}
		if (c->is(Kind::OPERATION) && (c->name.text == "=" || c->name.text == "==") && c->children.size() == 2) {
			int side = -1;
			for (int i = 0; i < 2; ++i) {
				const Node &ch = c->children[i];
				int u = ch.is(Kind::COLUMN) && ch.children.empty() ? find_source(ch.value.text) : -1;
				if (u >= 0 && sources[u].synthetic && sources[u].kind == Source::Kind::Concept) {
					side = i;
				}
			}
			if (side >= 0) {
				int m = new_scope(Scope::Kind::Membership, 0, c);
				occurs(find_source(c->children[side].value.text), m);
				collect(c->children[1 - side], 0, false);
				continue;
			}
		}
		collect(*c, 0, true);
	}
	path_occurrences();
	place_sources();
	stand_in_identities();
	if (&query == ctx.identity_root) {
		stand_in_link_ends();
	}
	stand_in_graph_ends();
	if (projections->children.empty() && sources.empty()) {
		fail(query, "the query selects nothing");
	}
	for (int s : std::vector<int>(scopes[0].sources)) {
		bind_navigation(s);
	}
	read_grouping();

	bind_values(0, conjuncts);
	// Membership-only sources become IN tests: replace those conjuncts by their rendering. A VALUED
	// link that binds a value variable joins first, so the conditions reading it can.
	std::vector<Cond> conds;
	std::vector<const Node *> ordered;
	for (int pass = 0; pass < 2; ++pass) {
		for (const Node *c : conjuncts) {
			if (binds_by_link(*c) == (pass == 0)) {
				ordered.push_back(c);
			}
		}
	}
	for (const Node *c : ordered) {
		auto it = node_scopes.find(c);
		if (it != node_scopes.end() && scopes[it->second].kind == Scope::Kind::Membership &&
		    !scopes[it->second].sources.empty()) {
			int side = c->children[0].is(Kind::COLUMN) && find_source(c->children[0].value.text) >= 0 &&
			                   sources[find_source(c->children[0].value.text)].scope == it->second
			               ? 0
			               : 1;
			Cond cond;
			cond.node = c;
			{
				RefScope r(*this, cond.items);
				auto x = expr(c->children[1 - side], {0, false});
				const Node &col = c->children[side];
				int u = find_source(col.value.text);
				std::vector<int> ignored;
				std::string select;
				{
					RefScope inner(*this, ignored);
					select = column(u, col.name.text);
				}
				auto sub = scoped_subquery(it->second, {}, select, "", false);
				cond.sql = "(" + x + " IN " + sub.substr(1, sub.size() - 2) + ")";
			}
			conds.push_back(std::move(cond));
			continue;
		}
		auto rendered = conjuncts_of(0, {c}, true);
		if (auto outside = outside_aggregates(*c); !outside.empty()) {
			condition_outside[c] = std::move(outside);
		}
		for (auto &r : rendered) {
			conds.push_back(std::move(r));
		}
	}

	path_bindings(conds);

	// The select list; a query without projections gives the identity of each FROM entry.
	std::vector<Column> columns;
	if (projections->children.empty()) {
		std::vector<int> entries;
		for (size_t s = 0; s < sources.size(); ++s) {
			if (!sources[s].implicit && !sources[s].engine) {
				entries.push_back(static_cast<int>(s));
			}
		}
		for (int s : entries) {
			Column c;
			c.sql = key(s, *sources[s].node);
			c.name = entries.size() == 1 ? "id" : sources[s].alias + "_id";
			columns.push_back(std::move(c));
		}
	} else {
		columns = select_list();
	}

	// The grouping keys: explicit ones as written, implicit ones as the projections read them.
	for (const Node *g : key_nodes) {
		key_node_reads.emplace_back();
		if (!implicit_keys || g->is(Kind::CONCEPT_SOURCE)) {
			RefScope r(*this, key_node_reads.back());
			key_sql.push_back(key_of(*g, &keyed_sources));
			block_key_reads.insert(block_key_reads.end(), key_node_reads.back().begin(), key_node_reads.back().end());
			continue;
		}
		std::vector<const Node *> parts{g};
		if (g->is(Kind::FUNCTION_CALL) && lower(g->name.text) == "distinct") {
			parts.clear();
			for (const auto &e : g->children) {
				parts.push_back(&e);
			}
		}
		key_sql.emplace_back();
		for (size_t i = 0; i < columns.size(); ++i) {
			if (std::find(parts.begin(), parts.end(), columns[i].node) != parts.end()) {
				key_sql.back().push_back(columns[i].sql);
				if (i < projection_reads.size()) {
					block_key_reads.insert(block_key_reads.end(), projection_reads[i].begin(),
					                       projection_reads[i].end());
					key_node_reads.back().insert(key_node_reads.back().end(), projection_reads[i].begin(),
					                             projection_reads[i].end());
				}
			}
		}
	}
	std::vector<int> order_reads;
	std::string tail;
	{
		RefScope r(*this, order_reads);
		tail = order_and_limit();
	}

	// Every aggregate's form, now that every item of the block is known. What the block reads
	// outside its aggregates it joins; an aggregated block may quantify the rest.
	std::vector<int> base = block_key_reads;
	for (const auto &r : projection_reads) {
		base.insert(base.end(), r.begin(), r.end());
	}
	base.insert(base.end(), order_reads.begin(), order_reads.end());
	for (const auto &c : conds) {
		bool after_grouping = c.qualify;
		for (int id : fragments_in(c.sql)) {
			after_grouping = after_grouping || fragments[id].aggregate >= 0;
		}
		if (after_grouping) {
			base.insert(base.end(), c.items.begin(), c.items.end());
		}
	}
	for (const auto &a : aggregates) {
		if (a.local) {
			base.insert(base.end(), a.reads.begin(), a.reads.end());
			base.insert(base.end(), a.filter_reads.begin(), a.filter_reads.end());
		}
	}
	for (int s : scopes[0].sources) {
		optional_root = optional_root || sources[s].optional;
	}
	bool has_keys = false;
	for (const auto &k : key_sql) {
		has_keys = has_keys || !k.empty();
	}
	bool every_source_keyed = false;
	// Forms, then whether a GROUP BY is written; in a grouped select list a correlated aggregate,
	// whose keys fix what it correlates to, is computed once per key in a derived table rather than
	// per row in a lateral join. Once some aggregate has a table of its own, the others that need
	// more than the block reads get one too, so the block's rows stay the groups' own.
	for (const auto &c : conds) {
		for (int id : fragments_in(c.sql)) {
			if (fragments[id].aggregate >= 0) {
				aggregates[fragments[id].aggregate].in_condition = true;
			}
		}
	}
	mark_apart();
	auto settle = [&](bool minimal) {
		decide_aggregates(base, aggregated && !optional_root, minimal);
		bool inline_level = false, derived_level = false;
		for (const auto &a : aggregates) {
			inline_level = inline_level || a.form == Aggregate::Form::Inline;
			derived_level = derived_level || a.form == Aggregate::Form::Derived;
		}
		// Keys holding the identity of every root variable leave each row its own group.
		every_source_keyed = !inline_level && !derived_level && !rollup;
		for (int s : scopes[0].sources) {
			every_source_keyed = every_source_keyed && std::find(keyed_sources.begin(), keyed_sources.end(),
			                                                     sources[s].item) != keyed_sources.end();
		}
		// So do keys that fix everything the block joins, where every aggregate has a table of its own,
		// joined on keys: that meets each row once, its value is read as it stands, and there is no
		// grouping to pay for. (What the block tests instead of joining repeats no row.)
		derived_per_row = aggregated && derived_level && !inline_level && !rollup && !optional_root && has_keys;
		if (derived_per_row) {
			const auto fixed = determined(keyed_sources, determinations(conjuncts));
			for (int i : kept) {
				derived_per_row =
				    derived_per_row && (items[i].scope != 0 || std::find(fixed.begin(), fixed.end(), i) != fixed.end());
			}
		}
		grouped = aggregated && has_keys && !every_source_keyed && !derived_per_row;
		std::vector<int> lateral;
		for (const auto &c : columns) {
			for (int id : grouped || derived_per_row ? fragments_in(c.sql) : std::vector<int>()) {
				int n = fragments[id].aggregate;
				if (n >= 0 && aggregates[n].form == Aggregate::Form::Correlated && !aggregates[n].keys.empty()) {
					lateral.push_back(n);
				}
			}
		}
		return lateral;
	};
	auto lateral = settle(false);
	if (!lateral.empty()) {
		lateral = settle(true);
	}
	for (int n : lateral) {
		make_derived(aggregates[n]);
	}
	lift_shared_filters(conds, has_keys);
	// An aggregate computed where it stands reads its items there.
	auto add_reads = [&](const std::string &sql, std::vector<int> &into) {
		for (int id : fragments_in(sql)) {
			if (fragments[id].aggregate >= 0 && aggregates[fragments[id].aggregate].form != Aggregate::Form::Derived) {
				const auto &a = aggregates[fragments[id].aggregate];
				into.insert(into.end(), a.reads.begin(), a.reads.end());
				into.insert(into.end(), a.filter_reads.begin(), a.filter_reads.end());
			}
		}
	};
	for (auto &c : conds) {
		add_reads(c.sql, c.items);
	}
	for (size_t i = 0; i < columns.size() && i < projection_reads.size(); ++i) {
		add_reads(columns[i].sql, projection_reads[i]);
	}
	auto read_in_block = [&](const std::string &sql) {
		for (int id : fragments_in(sql)) {
			if (fragments[id].aggregate < 0) {
				continue;
			}
			auto form = aggregates[fragments[id].aggregate].form;
			if (form == Aggregate::Form::Inline ||
			    (form == Aggregate::Form::Derived && aggregated && !derived_per_row)) {
				return true;
			}
		}
		return false;
	};
	for (auto &c : conds) {
		c.aggregate = read_in_block(c.sql);
	}
	// A test of a row's own values against aggregates that have tables of their own (one read by
	// several uses) tests each binding, as the same test of a sub-query does: it stands in WHERE,
	// reading each value where the row's keys meet its table, since HAVING cannot read what
	// varies within a group. Only where every other aggregate is computed here, after WHERE: a
	// table of its own would count the rows the test removes.
	if (aggregated && !derived_per_row) {
		const auto fixed = determined(keyed_sources, determinations(conjuncts));
		std::vector<Cond *> tests;
		std::set<int> thresholds;
		for (auto &c : conds) {
			if (!c.aggregate || c.qualify) {
				continue;
			}
			const auto ids = fragments_in(c.sql);
			const bool derived_only = std::all_of(ids.begin(), ids.end(), [&](int id) {
				return fragments[id].aggregate < 0 ||
				       aggregates[fragments[id].aggregate].form == Aggregate::Form::Derived;
			});
			const bool varies = std::any_of(c.items.begin(), c.items.end(), [&](int i) {
				return items[i].scope == 0 && std::find(fixed.begin(), fixed.end(), i) == fixed.end();
			});
			if (derived_only && varies) {
				tests.push_back(&c);
				for (int id : ids) {
					if (fragments[id].aggregate >= 0) {
						thresholds.insert(fragments[id].aggregate);
					}
				}
			}
		}
		// The same value read elsewhere too (in the select list) is one of the tested values.
		auto tested = [&](const Aggregate &a) {
			return std::any_of(thresholds.begin(), thresholds.end(), [&](int t) {
				const Aggregate &b = aggregates[t];
				return a.f == b.f && a.x == b.x && a.keys == b.keys && a.filters == b.filters &&
				       a.distinct == b.distinct;
			});
		};
		bool after_where = true;
		for (const auto &a : aggregates) {
			after_where = after_where && (a.outer >= 0 || a.form == Aggregate::Form::Inline || tested(a));
		}
		for (Cond *c : after_where ? tests : std::vector<Cond *>()) {
			c->per_row = true;
			for (int id : fragments_in(c->sql)) {
				fragments[id].per_row = true;
			}
		}
	}
	for (const auto &c : columns) {
		aggregate_columns.push_back(read_in_block(c.sql));
	}

	block_conds = conds;
	// Rows matter only through the groups: what the block does not read becomes a test.
	const bool reduced = aggregated && !optional_root && !every_source_keyed;
	std::vector<int> joined = kept;
	if (!reduced) {
		// Every row counts, but a variable that only aggregates read, each on its own, is none of
		// the block's: joined here it would multiply the rows by its own.
		joined.clear();
		for (size_t i = 0; i < items.size(); ++i) {
			if (!items[i].apart || optional_root) {
				joined.push_back(static_cast<int>(i));
			}
		}
	}
	auto tree = reduce(std::move(conds), joined);
	auto &clause = tree.clause;
	std::vector<std::string> where, having, qualify;
	bool per_row_tests = false;
	for (auto &c : clause.where) {
		where.push_back(c.sql);
	}
	for (auto &c : clause.leftover) {
		(c.qualify ? qualify : c.aggregate && !c.per_row ? having : where).push_back(c.sql);
		per_row_tests = per_row_tests || c.per_row;
	}
	for (auto &a : aggregates) {
		if (a.form == Aggregate::Form::Derived) {
			derived_table(a);
		}
	}
	// A table read only inside another aggregate's table is joined there, not here.
	auto joined_here = [&](const Aggregate &a) {
		for (int o = a.outer; o >= 0; o = aggregates[o].outer) {
			if (aggregates[o].form == Aggregate::Form::Derived) {
				return false;
			}
		}
		return a.form == Aggregate::Form::Derived;
	};
	// A test that an inner-joined derived table makes for each group already need not be repeated.
	for (size_t k = 0; k < tree.components.size(); ++k) {
		std::vector<int> ties;
		for (const auto &c : tree.conditions[k]) {
			for (int i : c.items) {
				if (std::find(tree.components[k].begin(), tree.components[k].end(), i) == tree.components[k].end()) {
					ties.push_back(i);
				}
			}
		}
		const auto &component = tree.components[k];
		const bool root_only =
		    std::all_of(component.begin(), component.end(), [&](int i) { return items[i].scope == 0; });
		std::set<int> tied_groups;
		for (int i : ties) {
			if (items[i].scope == 0) {
				tied_groups.insert(tree.joined_group[i]);
			}
		}
		bool implied = tests_nothing;
		for (const auto &a : aggregates) {
			if (!joined_here(a)) {
				continue;
			}
			// A table over the shared rows has a row for every group of the rows that pass all the
			// block's tests, and a grouped block's rows are its groups: where its keys' values meet
			// that table they are those groups alone, unless the test is what joins the block's
			// items (then its tuples are read from the shared rows, below). Without keys the block
			// is one row, over no rows too.
			if (a.shared_rows && root_only && (a.keys.empty() || (grouped && a.inner && tied_groups.size() < 2))) {
				implied = true;
				continue;
			}
			if (!a.inner) {
				continue;
			}
			bool kept_there = std::none_of(component.begin(), component.end(), [&](int i) {
				return std::find(a.dropped.begin(), a.dropped.end(), i) != a.dropped.end();
			});
			bool fixed_there = std::all_of(ties.begin(), ties.end(), [&](int i) {
				return std::find(a.fixed.begin(), a.fixed.end(), i) != a.fixed.end();
			});
			implied = implied || (kept_there && fixed_there);
		}
		const bool over_shared =
		    shared.read && root_only && std::all_of(component.begin(), component.end(), [&](int i) {
			    return std::find(shared.joined.begin(), shared.joined.end(), i) != shared.joined.end();
		    });
		if (!implied && over_shared) {
			if (auto join = pair_join(tree, k, &shared)) {
				clause.from += " " + *join;
				continue;
			}
		}
		if (!implied) {
			if (auto join = pair_join(tree, k)) {
				clause.from += " " + *join;
			} else {
				where.push_back(exists_of(tree, k));
			}
		}
	}
	const std::vector<Column> unresolved = columns;
	for (auto &c : columns) {
		c.sql = resolve(c.sql, Place::Select);
	}
	const std::string group_text = group_by_text(columns);

	std::string from_text = clause.from;
	if (from_text.empty() && (!derived_tables.empty() || !laterals.empty() || !where.empty())) {
		from_text = "FROM (SELECT 1 AS \"x\") AS \"_vk_one\"";
	}
	std::vector<bool> here(derived_tables.size(), false);
	for (const auto &a : aggregates) {
		if (joined_here(a)) {
			here[a.table] = true;
		}
	}
	for (size_t d = 0; d < derived_tables.size(); ++d) {
		if (here[d]) {
			from_text += " " + derived_text(d);
		}
	}
	for (const auto &l : laterals) {
		from_text += " " + l;
	}
	std::string rest;
	if (!from_text.empty()) {
		rest += " " + from_text;
	}
	if (!where.empty()) {
		rest += " WHERE " + join(where, " AND ");
	}
	rest += group_text;
	if (!having.empty()) {
		rest += " HAVING " + join(having, " AND ");
	}
	if (!qualify.empty()) {
		rest += " QUALIFY " + join(qualify, " AND ");
	}
	rest += tail;
	std::string select = "SELECT " + std::string(distinct && !distinct_changes_nothing(columns) ? "DISTINCT " : "");
	for (size_t i = 0; i < columns.size(); ++i) {
		select += (i ? ", " : "") + columns[i].sql;
		if (!columns[i].star) {
			select += " AS " + quote_identifier(columns[i].name);
		}
	}
	std::string body;
	// The shared rows' groups stand without the block's WHERE: a test of each row keeps the block's own.
	const std::string grouping = group_text + (having.empty() ? "" : " HAVING " + join(having, " AND ")) +
	                             (qualify.empty() ? "" : " QUALIFY " + join(qualify, " AND ")) + tail;
	if (auto first = qualify.empty() ? facts_first(unresolved, having, tail, tree) : std::nullopt) {
		body = std::move(*first);
	} else if (auto groups = per_row_tests ? std::nullopt : groups_of_shared_rows(select, grouping)) {
		body = std::move(*groups);
	} else {
		body = select + resolve(rest, Place::Other);
	}
	std::string sql = with;
	if (auto rows = shared_cte(); !rows.empty()) {
		rows = resolve(rows, Place::Other);
		sql = with.empty() ? "WITH " + rows + " " : with.substr(0, with.size() - 1) + ", " + rows + " ";
	}
	sql += body;
	ctx.ctes.resize(ctx.ctes.size() - own_ctes);
	Unit unit;
	unit.sql = std::move(sql);
	unit.contradiction = contradiction;
	unit.columns = static_cast<long>(columns.size());
	for (const auto &c : columns) {
		if (c.star) {
			unit.columns = -1;
		}
	}
	return unit;
}

std::optional<std::string> Block::facts_first(const std::vector<Column> &columns,
                                              const std::vector<std::string> &having, const std::string &tail,
                                              const Reduction &tree) {
	// A grouped block whose keys fix some of its variables (a customer and its address) that no
	// aggregate reads, each reached from the others by to-one links: the others' rows (the sales)
	// are grouped first, on their own, and those variables joined to the groups, one row each.
	// Every group has one binding of them, so the groups are the block's, and the join meets
	// the groups instead of every row.
	if (!grouped || rollup || optional_root || distinct || !laterals.empty() || !hoisted_keys.empty() ||
	    !derived_tables.empty() || !tree.components.empty() || aggregates.empty()) {
		return std::nullopt;
	}
	for (const auto &a : aggregates) {
		if (a.form != Aggregate::Form::Inline || a.local || a.outer >= 0) {
			return std::nullopt;
		}
	}
	for (const auto &f : fragments) {
		if (f.aggregate < 0) {
			return std::nullopt; // a subquery would have to be placed on one side
		}
	}
	const auto edges = determinations(conjuncts);
	const auto fixed = determined(keyed_sources, edges);
	std::set<int> aggregated_items;
	for (const auto &a : aggregates) {
		aggregated_items.insert(a.reads.begin(), a.reads.end());
		aggregated_items.insert(a.filter_reads.begin(), a.filter_reads.end());
	}
	auto has = [](const std::vector<int> &set, int i) { return std::find(set.begin(), set.end(), i) != set.end(); };
	std::vector<int> dims, facts;
	for (int i : kept) {
		if (items[i].scope != 0) {
			return std::nullopt;
		}
		const bool dim = has(fixed, i) && !aggregated_items.count(i) && items[i].source >= 0;
		(dim ? dims : facts).push_back(i);
	}
	if (dims.empty() || facts.empty()) {
		return std::nullopt;
	}
	const auto reached = determined(facts, edges);
	if (!std::all_of(dims.begin(), dims.end(), [&](int i) { return has(reached, i); })) {
		return std::nullopt;
	}
	auto reads_any = [&](const std::vector<int> &read, const std::vector<int> &set) {
		return std::any_of(read.begin(), read.end(), [&](int i) { return has(set, i); });
	};
	auto reads_only = [&](const std::vector<int> &read, const std::vector<int> &set) {
		return !read.empty() && std::all_of(read.begin(), read.end(), [&](int i) { return has(set, i); });
	};
	std::vector<Cond> inner, dim_conds;
	std::vector<std::string> outer_where, keys;
	std::vector<std::string> constants; // the facts' values a group holds one of, besides its keys
	for (const auto &c : block_conds) {
		if (c.aggregate) {
			continue; // among `having`
		}
		const bool d = reads_any(c.items, dims), f = reads_any(c.items, facts);
		if (!d) {
			inner.push_back(c);
			continue;
		}
		if (!f) {
			// A test of one of those variables alone restricts which groups are read: joined to
			// the facts first, it prunes them.
			std::set<int> read(c.items.begin(), c.items.end());
			if (read.size() == 1) {
				return std::nullopt;
			}
			dim_conds.push_back(c);
			continue;
		}
		// A link's side over the facts equals one over the variables every group fixes.
		auto reads = c.node ? conjunct_operand_reads.find(c.node) : conjunct_operand_reads.end();
		auto operands = c.node ? conjunct_operands.find(c.node) : conjunct_operands.end();
		if (reads != conjunct_operand_reads.end() && operands != conjunct_operands.end()) {
			for (size_t k = 0; k < 2; ++k) {
				if (reads_only(reads->second[k], facts) && reads_only(reads->second[1 - k], dims)) {
					constants.push_back(operands->second[k]);
				}
			}
		}
		outer_where.push_back(c.sql);
	}
	for (size_t k = 0; k < key_sql.size() && k < key_node_reads.size(); ++k) {
		const bool d = reads_any(key_node_reads[k], dims), f = reads_any(key_node_reads[k], facts);
		if (d && f) {
			return std::nullopt;
		}
		if (f || !d) {
			keys.insert(keys.end(), key_sql[k].begin(), key_sql[k].end());
		}
	}
	for (const auto &c : constants) {
		if (std::find(keys.begin(), keys.end(), c) == keys.end()) {
			keys.push_back(c);
		}
	}
	// Each side joins its own items and leaves the other's aside.
	auto side = [&](std::vector<Cond> conds, const std::vector<int> &keep, const std::vector<int> &aside) {
		std::vector<bool> was(items.size());
		for (int i : aside) {
			was[i] = items[i].apart;
			items[i].apart = true;
		}
		auto r = reduce(std::move(conds), keep);
		for (int i : aside) {
			items[i].apart = was[i];
		}
		return r;
	};
	std::vector<int> all_facts;
	for (size_t i = 0; i < items.size(); ++i) {
		if (items[i].scope == 0 && !has(dims, static_cast<int>(i))) {
			all_facts.push_back(static_cast<int>(i));
		}
	}
	auto facts_from = side(inner, facts, dims);
	auto dims_from = side(dim_conds, dims, all_facts);
	if (!facts_from.components.empty() || !dims_from.components.empty() || facts_from.clause.from.empty() ||
	    dims_from.clause.from.size() <= 5) {
		return std::nullopt;
	}
	const std::string g = quote_identifier(ctx.aliases.make('g'));
	std::vector<std::string> inner_columns;
	auto column_of = [&](const std::string &sql) {
		auto at = std::find(inner_columns.begin(), inner_columns.end(), sql);
		if (at == inner_columns.end()) {
			inner_columns.push_back(sql);
			at = inner_columns.end() - 1;
		}
		return g + ".\"f" + std::to_string(at - inner_columns.begin() + 1) + "\"";
	};
	// The outside reads each aggregate and each of the facts' values it needs as a column of the
	// groups; longer values first, so that one holding another is read whole.
	std::vector<std::string> values = keys;
	std::sort(values.begin(), values.end(), [](const auto &a, const auto &b) { return a.size() > b.size(); });
	auto outside = [&](std::string text) {
		for (int id : fragments_in(text)) {
			const std::string mark = placeholder(id);
			text.replace(text.find(mark), mark.size(), column_of(resolve(mark, Place::Other)));
		}
		for (const auto &v : values) {
			for (size_t at = text.find(v); at != std::string::npos; at = text.find(v, at)) {
				const std::string by = column_of(v);
				text.replace(at, v.size(), by);
				at += by.size();
			}
		}
		return text;
	};
	std::string select = "SELECT ";
	for (size_t i = 0; i < columns.size(); ++i) {
		select += (i ? ", " : "") + outside(columns[i].sql);
		if (!columns[i].star) {
			select += " AS " + quote_identifier(columns[i].name);
		}
	}
	std::vector<std::string> where;
	for (auto *list : {&dims_from.clause.where, &dims_from.clause.leftover}) {
		for (const auto &c : *list) {
			where.push_back(c.sql);
		}
	}
	for (const auto &w : outer_where) {
		where.push_back(outside(w));
	}
	for (const auto &h : having) {
		where.push_back(outside(h));
	}
	std::string text = select + " FROM (SELECT ";
	const std::string rest =
	    " " + dims_from.clause.from.substr(5) + (where.empty() ? "" : " WHERE " + join(where, " AND ")) + outside(tail);
	std::vector<std::string> inner_where;
	for (auto *list : {&facts_from.clause.where, &facts_from.clause.leftover}) {
		for (const auto &c : *list) {
			inner_where.push_back(c.sql);
		}
	}
	for (size_t i = 0; i < inner_columns.size(); ++i) {
		text += (i ? ", " : "") + inner_columns[i] + " AS \"f" + std::to_string(i + 1) + "\"";
	}
	text += " " + facts_from.clause.from + (inner_where.empty() ? "" : " WHERE " + join(inner_where, " AND ")) +
	        " GROUP BY " + join(keys, ", ") + ") AS " + g + " CROSS JOIN" + rest;
	// Nothing outside may read the facts but through the groups' columns.
	const size_t outer_at = text.find(") AS " + g);
	for (int i : all_facts) {
		const std::string alias = item_alias(i) + ".";
		if (text.find(alias, outer_at) != std::string::npos || select.find(alias) != std::string::npos) {
			return std::nullopt;
		}
	}
	return resolve(text, Place::Other);
}

std::optional<std::string> Block::groups_of_shared_rows(const std::string &select, const std::string &after_from) {
	// A grouped block whose every aggregate has a table over the shared rows, inner-joined on the
	// block's keys, has a group for each row of any of them: it reads its groups from the first,
	// the others joined to it, and its keys from that table's key columns. Its own join of the
	// items, tested against the shared rows (or their product, where only those rows tie them), is
	// not made at all. Only where it reads nothing of the items but its keys.
	if (!shared.read || !grouped || rollup || !laterals.empty() || derived_tables.empty()) {
		return std::nullopt;
	}
	std::vector<std::string> keys;
	for (const auto &k : key_sql) {
		keys.insert(keys.end(), k.begin(), k.end());
	}
	std::vector<size_t> tables;
	for (const auto &a : aggregates) {
		if (a.form != Aggregate::Form::Derived || a.outer >= 0 || !a.shared_rows || !a.inner || a.keys != keys) {
			return std::nullopt;
		}
		if (std::find(tables.begin(), tables.end(), a.table) == tables.end()) {
			tables.push_back(a.table);
		}
	}
	std::sort(tables.begin(), tables.end());
	const DerivedTable &first = derived_tables[tables[0]];
	std::string from = derived_text(tables[0]);
	from = "FROM " + from.substr(first.join.size(), from.size() - first.join.size() - first.on.size());
	for (size_t i = 1; i < tables.size(); ++i) {
		from += " " + derived_text(tables[i]);
	}
	std::string text = select + resolve(" " + from + after_from, Place::Other);
	for (size_t i = 0; i < keys.size(); ++i) {
		const std::string by = first.alias + ".\"k" + std::to_string(i + 1) + "\"";
		for (size_t at = text.find(keys[i]); at != std::string::npos; at = text.find(keys[i], at + by.size())) {
			text.replace(at, keys[i].size(), by);
		}
	}
	for (size_t i = 0; i < items.size(); ++i) {
		const std::string alias = item_alias(static_cast<int>(i));
		if (!alias.empty() && text.find(alias + ".") != std::string::npos) {
			return std::nullopt; // it reads an item beside its keys
		}
	}
	return text;
}

} // namespace vesk::compile
