#include "vesk/compile/block.hpp"
#include "vesk/common/sql_text.hpp"
#include "vesk/compile/carried_sql.hpp"
#include "vesk/compile/node_pieces.hpp"

#include <algorithm>
#include <set>

namespace vesk::compile {

namespace {

bool optional_mark(const Node &n) {
	return n.is(Kind::CONSTANT) && n.name.text == "optional" && n.value.text == "true";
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
	read_conjuncts();
	open_scopes();
	place_variables();
	std::vector<Cond> conds = root_conditions();
	std::vector<Column> columns = output_columns();
	read_key_sql(columns);
	std::vector<int> order_reads;
	const std::string tail = ordering(order_reads);
	decide_forms(conds, columns, order_reads);
	Reduction tree = join_tree(std::move(conds));
	Clauses clauses = clauses_of(tree.clause);
	write_derived_tables();
	quantify(tree, clauses.where);
	std::string sql = statement(with, columns, clauses, tail, tree);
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

void Block::read_conjuncts() {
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
}

void Block::open_scopes() {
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
}

void Block::place_variables() {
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
}

std::vector<Cond> Block::root_conditions() {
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
	return conds;
}

std::vector<Block::Column> Block::output_columns() {
	if (!projections->children.empty()) {
		return select_list();
	}
	// Without projections the query gives the identity of each FROM entry.
	std::vector<Column> columns;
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
	return columns;
}

void Block::read_key_sql(const std::vector<Column> &columns) {
	// Explicit keys as written, implicit ones as the projections read them.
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
}

std::string Block::ordering(std::vector<int> &reads) {
	RefScope r(*this, reads);
	return order_and_limit();
}

void Block::decide_forms(std::vector<Cond> &conds, const std::vector<Column> &columns,
                         const std::vector<int> &order_reads) {
	// What the block reads outside its aggregates it joins; an aggregated block may quantify the rest.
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
	mark_per_row_tests(conds);
	for (const auto &c : columns) {
		aggregate_columns.push_back(read_in_block(c.sql));
	}
}

void Block::mark_per_row_tests(std::vector<Cond> &conds) {
	// A test of a row's own values against aggregates that have tables of their own (one read by
	// several uses) tests each binding, as the same test of a sub-query does: it stands in WHERE,
	// reading each value where the row's keys meet its table, since HAVING cannot read what
	// varies within a group. Only where every other aggregate is computed here, after WHERE: a
	// table of its own would count the rows the test removes.
	if (!aggregated || derived_per_row) {
		return;
	}
	const auto fixed = determined(keyed_sources, determinations(conjuncts));
	std::vector<Cond *> tests;
	std::set<int> thresholds;
	for (auto &c : conds) {
		if (!c.aggregate || c.qualify) {
			continue;
		}
		const auto ids = fragments_in(c.sql);
		const bool derived_only = std::all_of(ids.begin(), ids.end(), [&](int id) {
			return fragments[id].aggregate < 0 || aggregates[fragments[id].aggregate].form == Aggregate::Form::Derived;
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
			return a.f == b.f && a.x == b.x && a.keys == b.keys && a.filters == b.filters && a.distinct == b.distinct;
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

Block::Reduction Block::join_tree(std::vector<Cond> conds) {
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
	return reduce(std::move(conds), joined);
}

Block::Clauses Block::clauses_of(const FromClause &clause) {
	Clauses out;
	for (const auto &c : clause.where) {
		out.where.push_back(c.sql);
	}
	for (const auto &c : clause.leftover) {
		(c.qualify ? out.qualify : c.aggregate && !c.per_row ? out.having : out.where).push_back(c.sql);
		out.per_row_tests = out.per_row_tests || c.per_row;
	}
	return out;
}

void Block::write_derived_tables() {
	for (auto &a : aggregates) {
		if (a.form == Aggregate::Form::Derived) {
			derived_table(a);
		}
	}
}

bool Block::joined_here(const Aggregate &a) const {
	// A table read only inside another aggregate's table is joined there, not here.
	for (int o = a.outer; o >= 0; o = aggregates[o].outer) {
		if (aggregates[o].form == Aggregate::Form::Derived) {
			return false;
		}
	}
	return a.form == Aggregate::Form::Derived;
}

void Block::quantify(Reduction &tree, std::vector<std::string> &where) {
	auto &clause = tree.clause;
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
}

std::string Block::statement(const std::string &with, const std::vector<Column> &unresolved, const Clauses &clauses,
                             const std::string &tail, const Reduction &tree) {
	const auto &[where, having, qualify, per_row_tests] = clauses;
	std::vector<Column> columns = unresolved;
	for (auto &c : columns) {
		c.sql = resolve(c.sql, Place::Select);
	}
	const std::string group_text = group_by_text(columns);

	std::string from_text = tree.clause.from;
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
	return sql + body;
}

} // namespace vesk::compile
