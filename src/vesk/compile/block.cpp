#include "vesk/compile/block.hpp"
#include "vesk/common/sql_text.hpp"
#include "vesk/compile/carried_sql.hpp"

#include <algorithm>
#include <set>

namespace vesk::compile {

namespace {

bool is_kind(const Node &n, Kind k) {
	return n.kind == nodetext::number(k);
}

bool optional_mark(const Node &n) {
	return is_kind(n, Kind::CONSTANT) && n.name.text == "optional" && n.value.text == "true";
}

// Whether an aggregate stands in the expression (embedded queries are their own units).
bool has_aggregate(const Node &node) {
	std::vector<const Node *> stack{&node};
	while (!stack.empty()) {
		const Node *n = stack.back();
		stack.pop_back();
		if (is_kind(*n, Kind::QUERY) || is_kind(*n, Kind::SET_OPERATION)) {
			continue;
		}
		if (is_kind(*n, Kind::FUNCTION_CALL) && Block::is_aggregate_name(lower(n->name.text))) {
			return true;
		}
		for (const auto &c : n->children) {
			stack.push_back(&c);
		}
	}
	return false;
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
		if (!is_kind(e, Kind::CONSTANT) || e.name.text.empty()) {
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
		if (carried.parameter && ctx.road == Road::Direct) {
			fail(e, "query parameter '" + shown(*carried.parameter) + "' needs a value: run the query with params",
			     "CTE");
		}
		parts.push_back(quote_identifier(e.name.text) + " AS (" + carried.sql + ")");
	}
	return parts.empty() ? std::string() : "WITH " + join(parts, ", ") + " ";
}

Unit Block::compile() {
	read_sections();
	const std::string with = ctes_prefix();
	build_sources();
	occurrences.resize(sources.size());
	new_scope(Scope::Kind::Root, -1, nullptr);

	std::vector<const Node *> conjuncts;
	for (const auto &f : filters->children) {
		flatten(f, conjuncts);
	}
	// An optional link binds its target like an optional navigation.
	for (const Node *c : conjuncts) {
		if (!is_kind(*c, Kind::RELATIONSHIP_CALL) || c->children.size() < 2 || !optional_mark(c->children.back())) {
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
		if (is_kind(*c, Kind::POSTFIX_OP) && c->name.text == "IS NOT NULL" && c->children.size() == 1 &&
		    is_kind(c->children[0], Kind::CONCEPT_SOURCE) && find_source(c->children[0].name.text) >= 0) {
			int p = new_scope(Scope::Kind::Presence, 0, c);
			occurs(find_source(c->children[0].name.text), p);
			continue;
		}
		if (is_kind(*c, Kind::OPERATION) && (c->name.text == "=" || c->name.text == "==") && c->children.size() == 2) {
			int side = -1;
			for (int i = 0; i < 2; ++i) {
				const Node &ch = c->children[i];
				int u = is_kind(ch, Kind::COLUMN) && ch.children.empty() ? find_source(ch.value.text) : -1;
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
	place_sources();
	if (projections->children.empty() && sources.empty()) {
		fail(query, "the query selects nothing");
	}
	for (int s : std::vector<int>(scopes[0].sources)) {
		bind_navigation(s);
	}

	// Membership-only sources become IN tests: replace those conjuncts by their rendering.
	std::vector<Cond> conds;
	std::vector<const Node *> plain;
	std::map<const Node *, std::string> memberships;
	for (const Node *c : conjuncts) {
		auto it = node_scopes.find(c);
		if (it != node_scopes.end() && scopes[it->second].kind == Scope::Kind::Membership &&
		    !scopes[it->second].sources.empty()) {
			int side = is_kind(c->children[0], Kind::COLUMN) && find_source(c->children[0].value.text) >= 0 &&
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
				auto sub = scoped_subquery(it->second, {}, select, "");
				cond.sql = "(" + x + " IN " + sub.substr(1, sub.size() - 2) + ")";
			}
			conds.push_back(std::move(cond));
			continue;
		}
		auto rendered = conjuncts_of(0, {c}, true);
		for (auto &r : rendered) {
			conds.push_back(std::move(r));
		}
	}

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
			columns.push_back({key(s, *sources[s].node), entries.size() == 1 ? "id" : sources[s].alias + "_id"});
		}
	} else {
		columns = select_list();
	}

	// Grouping: explicit keys, else the other projections when an aggregate is projected.
	const bool rollup = group_by->name.text == "rollup";
	std::vector<std::string> keys;
	std::set<int> keyed_sources;
	auto add_key = [&](const std::string &k) {
		if (std::find(keys.begin(), keys.end(), k) == keys.end()) {
			keys.push_back(k);
		}
	};
	std::vector<std::string> rollup_dims;
	auto key_of = [&](const Node &g) {
		std::vector<std::string> out;
		const Node *n = &g;
		while (is_kind(*n, Kind::ALIAS) && n->children.size() == 1) {
			n = &n->children[0];
		}
		if (is_kind(*n, Kind::CONSTANT)) {
			return out; // an integer here would name a column position
		}
		if (has_aggregate(*n)) {
			fail(*n, "a grouping key holding an aggregate is not supported");
		}
		if (is_kind(*n, Kind::CONCEPT_SOURCE) && find_source(n->name.text) >= 0) {
			int s = find_source(n->name.text);
			if (sources[s].hierarchy()) {
				out.push_back(concept_name_sql(s));
			}
			for (auto &k : key_parts(s, *n)) {
				out.push_back(k);
			}
			keyed_sources.insert(s);
			return out;
		}
		if (is_kind(*n, Kind::FUNCTION_CALL) && lower(n->name.text) == "distinct") {
			for (const auto &e : n->children) {
				out.push_back(expr(e, {0, false}));
			}
			return out;
		}
		out.push_back(expr(*n, {0, false}));
		return out;
	};
	for (const auto &g : group_by->children) {
		auto parts = key_of(g);
		for (auto &p : parts) {
			add_key(p);
		}
		if (!parts.empty()) {
			rollup_dims.push_back(parts.size() == 1 ? parts[0] : "(" + join(parts, ", ") + ")");
		}
	}
	bool projected_aggregate = false;
	for (const auto &p : projections->children) {
		projected_aggregate = projected_aggregate || has_aggregate(p);
	}
	aggregated = !group_by->children.empty() || inline_aggregates > 0;
	if (group_by->children.empty() && projected_aggregate && inline_aggregates > 0) {
		size_t col = 0;
		for (const auto &p : projections->children) {
			size_t width = 1;
			if (is_kind(p, Kind::CONCEPT_SOURCE) && find_source(p.name.text) >= 0 &&
			    sources[find_source(p.name.text)].kind == Source::Kind::Concept) {
				width = sources[find_source(p.name.text)].entry->properties.size();
			} else if (is_kind(p, Kind::FUNCTION_CALL) && lower(p.name.text) == "distinct") {
				width = p.children.size();
			}
			if (!has_aggregate(p) && !is_kind(p, Kind::CONSTANT)) {
				if (is_kind(p, Kind::CONCEPT_SOURCE) && find_source(p.name.text) >= 0) {
					for (auto &k : key_of(p)) {
						add_key(k);
					}
				} else {
					for (size_t i = col; i < col + width && i < columns.size(); ++i) {
						add_key(columns[i].sql);
					}
				}
			}
			col += width;
		}
	}
	if (rollup && inline_aggregates > 0) {
		// Every level must see each row once; only duplicate-insensitive aggregates are safe over joins.
		size_t root_sources = 0;
		for (int s : scopes[0].sources) {
			root_sources += sources[s].implicit ? 0 : 1;
		}
		std::vector<const Node *> stack;
		for (const auto &p : projections->children) {
			stack.push_back(&p);
		}
		while (!stack.empty() && root_sources > 1) {
			const Node *n = stack.back();
			stack.pop_back();
			if (is_kind(*n, Kind::FUNCTION_CALL) && is_aggregate_name(lower(n->name.text))) {
				auto f = lower(n->name.text);
				bool insensitive = f == "min" || f == "max" || f == "approx_count_distinct" ||
				                   (f == "count" && !n->children.empty() &&
				                    (is_kind(n->children[0], Kind::CONCEPT_SOURCE) ||
				                     lower(n->children[0].name.text) == "distinct")) ||
				                   (!n->children.empty() && lower(n->children[0].name.text) == "distinct");
				if (!insensitive) {
					fail(*n,
					     "an aggregate over variables of its own, with its own grouping, or over rows that the "
					     "query's joins repeat cannot be combined with rollup(...)",
					     "aggregate");
				}
				continue;
			}
			for (const auto &c : n->children) {
				stack.push_back(&c);
			}
		}
	}
	std::string group_text;
	if (aggregated && !keys.empty()) {
		// Projections that only read keyed variables depend on the keys: grouping by them changes nothing.
		if (!rollup) {
			for (size_t i = 0; i < columns.size() && i < projection_reads.size(); ++i) {
				if (columns[i].star || columns[i].aggregate) {
					continue;
				}
				const auto &r = projection_reads[i];
				bool dependent = !r.empty() && std::all_of(r.begin(), r.end(), [&](int item) {
					return items[item].source >= 0 && keyed_sources.count(items[item].source);
				});
				if (dependent && columns[i].sql.find("(SELECT") == std::string::npos) {
					add_key(columns[i].sql);
				}
			}
		}
		bool every_source_keyed = inline_aggregates == 0 && !rollup;
		for (int s : scopes[0].sources) {
			every_source_keyed = every_source_keyed && keyed_sources.count(s);
		}
		if (!every_source_keyed) {
			group_text =
			    rollup ? " GROUP BY ROLLUP (" + join(rollup_dims, ", ") + ")" : " GROUP BY " + join(keys, ", ");
		}
	}
	const std::string tail = order_and_limit();

	auto clause = from_clause(0, std::move(conds));
	std::vector<std::string> where, having, qualify;
	for (auto &c : clause.where) {
		where.push_back(c.sql);
	}
	for (auto &c : clause.leftover) {
		(c.qualify ? qualify : c.aggregate ? having : where).push_back(c.sql);
	}
	std::string sql = with + "SELECT " + (distinct ? "DISTINCT " : "");
	for (size_t i = 0; i < columns.size(); ++i) {
		sql += (i ? ", " : "") + columns[i].sql;
		if (!columns[i].star) {
			sql += " AS " + quote_identifier(columns[i].name);
		}
	}
	if (!clause.from.empty()) {
		sql += " " + clause.from;
	}
	if (!where.empty()) {
		sql += " WHERE " + join(where, " AND ");
	}
	sql += group_text;
	if (!having.empty()) {
		sql += " HAVING " + join(having, " AND ");
	}
	if (!qualify.empty()) {
		sql += " QUALIFY " + join(qualify, " AND ");
	}
	sql += tail;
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

} // namespace vesk::compile
