// The graph-algorithm call: the node concept's keys, the edge concept's rows between those keys and
// the members of each node set, all gathered by the statement itself into one call of vesk_graph,
// whose rows are unnested and their nodes mapped back to keys. Reading the graph in the caller's
// statement is what lets it see the open transaction.
#include "vesk/common/sql_text.hpp"
#include "vesk/compile/block.hpp"
#include "vesk/compile/literal.hpp"
#include "vesk/graph/algorithms.hpp"

#include <algorithm>
#include <functional>
#include <map>

namespace vesk::compile {

namespace {

std::string joined(const std::vector<std::string> &parts, const char *sep) {
	std::string out;
	for (size_t i = 0; i < parts.size(); ++i) {
		out += (i ? sep : "") + parts[i];
	}
	return out;
}

// The call's arguments in column order: the value field, then its [5,,alias] children.
std::vector<std::string> arguments(const Node &node) {
	std::vector<std::string> out{node.value.text};
	for (size_t i = 0; i + 1 < node.children.size(); ++i) {
		out.push_back(node.children[i].value.text);
	}
	return out;
}

// The options node's named children, name to value.
std::map<std::string, std::string> named_options(const Node &options) {
	std::map<std::string, std::string> out;
	for (const auto &c : options.children) {
		if (!c.name.text.empty()) {
			out[c.name.text] = c.value.text;
		}
	}
	return out;
}

// The row print of `columns` over `rows` (graph/fingerprint.hpp), as a single-row FROM item
// named `alias`, whose "p" holds it: a scalar subquery would add a check for a second row.
std::string fingerprint_of(const std::string &rows, const char *columns, const std::string &alias) {
	return std::string("(SELECT vesk_graph_fingerprint(") + columns + ") AS \"p\" FROM (" + rows +
	       ") AS \"_vk_p\") AS " + alias;
}

// Whether `node` or anything under it names `alias`: as a variable, a column's variable (a link's
// bridge row included), a link's end or an option's value.
bool names_alias(const Node &node, const std::string &alias) {
	if (node.name.text == alias || node.value.text == alias ||
	    (node.is(Kind::COLUMN) && node.value.text.find(alias) != std::string::npos)) {
		return true;
	}
	return std::any_of(node.children.begin(), node.children.end(),
	                   [&](const Node &c) { return names_alias(c, alias); });
}

} // namespace

bool Block::is_graph_call(const Node &node) {
	return node.is(Kind::RELATIONSHIP_CALL) && !node.children.empty() && node.children.back().is(Kind::OPTIONS);
}

void Block::stand_in_graph_ends() {
	// A block that groups or aggregates reads its keys before any condition renders: only a plain
	// block's variables are taken.
	auto aggregating = [&](const Node &n) { return holds_aggregate(n); };
	if (!group_by->children.empty() ||
	    std::any_of(projections->children.begin(), projections->children.end(), aggregating) ||
	    std::any_of(conjuncts.begin(), conjuncts.end(), [&](const Node *c) { return aggregating(*c); })) {
		return;
	}
	for (size_t si = 0; si < sources.size(); ++si) {
		const int s = static_cast<int>(si);
		Source &src = sources[s];
		if (src.kind != Source::Kind::Concept || !src.has_identity() || src.hierarchy() || src.view_sql ||
		    src.optional || src.implicit || src.engine || src.path || src.scope != 0 || src.nav_from >= 0 ||
		    src.stand_in.first >= 0 || src.held_by || !src.entry->table ||
		    catalog::key_columns(*src.entry).size() != 1 ||
		    std::any_of(sources.begin(), sources.end(), [&](const Source &t) { return t.nav_from == s; }) ||
		    (options && names_alias(*options, src.alias))) {
			continue;
		}
		const std::string &alias = src.alias;
		const std::string key_column = catalog::key_columns(*src.entry)[0];
		// Every mention of it under `n` reads its key column alone, outside any scope of its own.
		std::function<bool(const Node &)> keys_only = [&](const Node &n) {
			if (n.is(Kind::COLUMN) && n.value.text == alias && n.children.empty()) {
				auto member = catalog::resolve_member(ctx.catalog, src.concept_name, n.name.text);
				return (member.kind == catalog::Member::Kind::Property && member.column() == key_column) ||
				       (member.kind == catalog::Member::Kind::None && n.name.text == key_column);
			}
			if (n.name.text == alias || n.value.text == alias ||
			    (n.is(Kind::COLUMN) && n.value.text.find(alias) != std::string::npos)) {
				return false;
			}
			if (node_scopes.count(&n) || n.is(Kind::QUERY) || n.is(Kind::SET_OPERATION)) {
				return !names_alias(n, alias);
			}
			return std::all_of(n.children.begin(), n.children.end(), keys_only);
		};
		// A value variable's equality may render before any join: none may read it.
		std::function<bool(const Node &)> binds_value = [&](const Node &n) {
			return (n.is(Kind::CONCEPT_SOURCE) && n.value.text == "Primitive") ||
			       std::any_of(n.children.begin(), n.children.end(), binds_value);
		};
		// The holder: the one graph call that names it, where it is one node argument, of a graph
		// over its own concept (whose keys are then every node's). Every other condition and the
		// projections read its key alone.
		const Node *holder = nullptr;
		bool ok = keys_only(*projections);
		for (const Node *c : conjuncts) {
			if (!ok || !names_alias(*c, alias)) {
				continue;
			}
			if (!is_graph_call(*c)) {
				ok = keys_only(*c) && !binds_value(*c);
				continue;
			}
			const graph::Algorithm *a = graph::find_algorithm(c->name.text);
			const auto args = arguments(*c);
			const auto at = std::find(args.begin(), args.end(), alias);
			ok = !holder && a && at != args.end() && std::count(args.begin(), args.end(), alias) == 1 &&
			     static_cast<size_t>(at - args.begin()) < a->columns.size() &&
			     a->columns[static_cast<size_t>(at - args.begin())].column == graph::Column::Node &&
			     named_options(c->children.back())["node_concept"] == src.concept_name;
			holder = c;
		}
		if (!ok || !holder) {
			continue;
		}
		src.held_by = holder;
		set_apart(s);
	}
}

void Block::graph_variables(const Node &node, std::vector<std::string> &out) const {
	for (const auto &a : arguments(node)) {
		if (!a.empty() && find_source(a) < 0) {
			out.push_back(a);
		}
	}
}

std::string Block::graph_sql(const Node &node, const std::vector<const Node *> &columns) {
	const std::string &algorithm = node.name.text;
	const graph::Algorithm *a = graph::find_algorithm(algorithm);
	if (!a) {
		fail(node, "unknown graph algorithm '" + shown(algorithm) + "'", "graph algorithm");
	}
	if (columns.size() != a->columns.size()) {
		fail(node,
		     "graph algorithm '" + shown(algorithm) + "' gives " + std::to_string(a->columns.size()) +
		         " columns, the node lists " + std::to_string(columns.size()),
		     "graph algorithm");
	}
	const auto options = named_options(node.children.back());
	auto option = [&](const char *name) {
		auto it = options.find(name);
		return it == options.end() ? std::string() : it->second;
	};
	const std::string node_concept = option("node_concept"), edge_concept = option("edge_concept");
	auto concept_of = [&](const std::string &name, const char *role) -> const catalog::Concept & {
		const auto *c = ctx.catalog.find_concept(name);
		if (!c || !c->registered) {
			fail(node, "the graph's " + std::string(role) + " concept '" + shown(name) + "' is not registered",
			     "graph algorithm");
		}
		return *c;
	};
	concept_of(node_concept, "node");
	concept_of(edge_concept, "edge");

	// The nodes: every entity of the node concept and its subtypes, numbered in key order. The call
	// finds each end and member among them by key, and hands back each node as its position in the
	// list of keys, which maps it back by an index, no join either way. The keys in key order, which
	// number the nodes, are read only to build a graph: a kept one is numbered already, so a
	// statement answered from it sorts nothing.
	std::vector<std::string> keyed;
	for (const auto &name : concept_and_descendants(ctx.catalog, node_concept)) {
		const auto *c = ctx.catalog.find_concept(name);
		if (c && c->registered && c->table) {
			keyed.push_back("SELECT " + table_key(*c) + " AS \"k\" FROM " + quote_identifier(*c->table));
		}
	}
	if (keyed.empty()) {
		fail(node, "the graph's node concept '" + shown(node_concept) + "' has no table", "graph algorithm");
	}
	// The keys' row print comes with them, from the same scan.
	const std::string nodes = "\"_vk_o\" AS MATERIALIZED (SELECT list(\"k\") AS \"keys\", "
	                          "vesk_graph_fingerprint(\"k\") AS \"print\" FROM (" +
	                          joined(keyed, " UNION ") + ") AS \"_vk_u\")";

	// What the graph is built from, each read as the statement's transaction sees it, by its row
	// print: the fingerprint under which a graph is kept between statements. Every read of the
	// gathering below passes only on a miss, so a hit gathers nothing.
	std::vector<std::string> prints{"\"_vk_o\".\"print\""}, printed{"\"_vk_o\""};
	const std::string gate = ", \"_vk_f\" AS \"_vk_y\" WHERE \"_vk_y\".\"t\" < 0";
	auto gated = [&](const std::string &rows, const char *columns) {
		const std::string alias = "\"_vk_p" + std::to_string(printed.size()) + "\"";
		printed.push_back(fingerprint_of(rows, columns, alias));
		prints.push_back(alias + ".\"p\"");
		return "SELECT \"_vk_x\".* FROM (" + rows + ") AS \"_vk_x\"" + gate;
	};

	// The edges: each edge entity's source and target, and its weight when weighted.
	const bool weighted = option("weighted") == "1";
	std::string edge_rows = "SELECT \"_vk_s\".\"b\" AS \"src\", \"_vk_d\".\"b\" AS \"dst\"";
	std::string edge_from = "(" + gated(edges_of(edge_concept, option("src_rel"), node, false), "\"a\", \"b\"") +
	                        ") AS \"_vk_s\" JOIN (" +
	                        gated(edges_of(edge_concept, option("dst_rel"), node, false), "\"a\", \"b\"") +
	                        ") AS \"_vk_d\" ON (\"_vk_s\".\"a\" = \"_vk_d\".\"a\")";
	if (weighted) {
		auto m = catalog::resolve_member(ctx.catalog, edge_concept, option("weight_rel"));
		if (m.kind != catalog::Member::Kind::Property) {
			fail(node,
			     "the weight '" + shown(option("weight_rel")) + "' of the graph's edge concept '" +
			         shown(edge_concept) + "' is no property of it",
			     "graph algorithm");
		}
		std::vector<std::string> weights;
		for (const auto &name : concept_and_descendants(ctx.catalog, edge_concept)) {
			const auto *c = ctx.catalog.find_concept(name);
			auto own = catalog::resolve_member(ctx.catalog, name, option("weight_rel"));
			if (c && c->registered && c->table && own.kind == catalog::Member::Kind::Property) {
				weights.push_back("SELECT " + table_key(*c) + " AS \"a\", " + quote_identifier(own.column()) +
				                  " AS \"w\" FROM " + quote_identifier(*c->table));
			}
		}
		edge_rows += ", \"_vk_w\".\"w\" AS \"w\"";
		edge_from += " LEFT JOIN (" + gated(joined(weights, " UNION ALL "), "\"a\", \"w\"") +
		             ") AS \"_vk_w\" ON (\"_vk_w\".\"a\" = \"_vk_s\".\"a\")";
	} else {
		edge_rows += ", 1.0 AS \"w\"";
	}
	const std::string edges = "(SELECT list({'a': \"_vk_e\".\"src\", 'b': \"_vk_e\".\"dst\", 'w': CAST(\"_vk_e\".\"w\" "
	                          "AS DOUBLE)}) AS \"l\" FROM (" +
	                          edge_rows + " FROM " + edge_from + ") AS \"_vk_e\")";

	// The node sets: the keys of the FROM entry each names, with the root's conjuncts on it alone.
	std::vector<std::string> texts, members;
	for (const auto &c : node.children.back().children) {
		if (c.name.text.empty()) {
			continue;
		}
		texts.push_back(text_literal(graph::option_text(c.name.text, c.value.text)));
		for (int k = 0; k < graph::kNodeSets; ++k) {
			if (c.name.text != std::string("param_") + graph::kNodeSetParameters[k]) {
				continue;
			}
			int s = find_source(c.value.text);
			if (s < 0) {
				const std::string set = graph::kNodeSetParameters[k];
				fail(c,
				     "graph algorithm '" + shown(algorithm) + "': its node set " + set + " names '" +
				         shown(c.value.text) + "', which is no variable of the query; " + set +
				         " takes a reference of the node concept that the query also uses, its conditions in "
				         "where(...) choosing the nodes (a flag, a number or a lookup is none)",
				     "graph algorithm");
			}
			std::vector<std::string> where;
			for (const Node *conjunct : conjuncts) {
				if (is_graph_call(*conjunct) || conjunct->is(Kind::RELATIONSHIP_CALL) ||
				    conjunct->is(Kind::NARY_CALL)) {
					continue;
				}
				std::vector<int> read;
				std::string sql;
				{
					RefScope r(*this, read);
					sql = expr(*conjunct, {0, true});
				}
				if (!read.empty() &&
				    std::all_of(read.begin(), read.end(), [&](int i) { return i == sources[s].item; })) {
					where.push_back(sql);
				}
			}
			std::vector<int> ignored;
			RefScope r(*this, ignored);
			members.push_back("SELECT " + std::to_string(k + 2) + " AS \"kind\", " + key(s, c) + " AS \"a\" FROM " +
			                  from_item(s) + (where.empty() ? "" : " WHERE " + joined(where, " AND ")));
		}
	}
	// The lists come from single-row FROM items, not scalar subqueries, which would hand them over
	// as values, element by element.
	// The key order only for a graph to build: sorted from the listed keys, not read again.
	std::string lists =
	    " FROM \"_vk_o\" AS \"_vk_c\", " + edges +
	    " AS \"_vk_l\", (SELECT CASE WHEN \"_vk_y\".\"t\" < 0 THEN list_sort(\"_vk_z\".\"keys\") END AS "
	    "\"l\" FROM \"_vk_o\" AS \"_vk_z\", \"_vk_f\" AS \"_vk_y\") AS \"_vk_n\"";
	std::string sets = "NULL";
	if (!members.empty()) {
		lists += ", (SELECT list({'kind': CAST(\"kind\" AS TINYINT), 'a': \"a\"}) AS \"l\" FROM (" +
		         joined(members, " UNION ALL ") + ") AS \"_vk_m\") AS \"_vk_s\"";
		sets = "\"_vk_s\".\"l\"";
	}
	// The ticked form: chunks of ticks let DuckDB see an interrupt while the run goes on; its first
	// non-NULL row is the answer, and the rows after it end the ticks at LIMIT 1.
	lists += ", \"_vk_f\", range(9223372036854775807) AS \"_vk_t\"(\"t\")";
	const std::string call = "vesk_graph(" + text_literal(algorithm) + ", [" + joined(texts, ", ") +
	                         "]::VARCHAR[], \"_vk_c\".\"keys\", \"_vk_l\".\"l\", " + sets +
	                         ", \"_vk_t\".\"t\", \"_vk_f\".\"t\", \"_vk_n\".\"l\")";
	// The key: what is gathered and the shape the graph is built in; the fingerprint: the rows.
	const std::string key = nodes + "|" + edges + "|directed=" + option("directed") +
	                        "|weighted=" + option("weighted") + "|aggregator=" + option("aggregator");
	// Joined by ||, so a relation without a print leaves the statement none.
	const std::string fingerprint = "\"_vk_f\" AS MATERIALIZED (SELECT vesk_graph_cached(" + text_literal(key) + ", " +
	                                joined(prints, " || '/' || ") + ") AS \"t\" FROM " + joined(printed, ", ") + ")";
	// The rows mapped back: node numbers to keys, values from their field.
	std::vector<std::string> outputs;
	int node_columns = 0;
	for (size_t i = 0; i < columns.size(); ++i) {
		const std::string name = quote_identifier(a->columns[i].name);
		switch (a->columns[i].column) {
		case graph::Column::Node:
			outputs.push_back("\"_vk_r\".\"keys\"[\"_vk_r\".\"r\".\"n" + std::to_string(++node_columns) + "\"] AS " +
			                  name);
			break;
		case graph::Column::Integer:
			outputs.push_back("\"_vk_r\".\"r\".\"i\" AS " + name);
			break;
		case graph::Column::Float:
			outputs.push_back("\"_vk_r\".\"r\".\"x\" AS " + name);
			break;
		case graph::Column::Boolean:
			outputs.push_back("\"_vk_r\".\"r\".\"t\" AS " + name);
			break;
		}
	}
	// The keys ride along with the answer, which indexes them: no join with the nodes again.
	const std::string answer = "(SELECT \"r\", \"keys\" FROM (SELECT " + call + " AS \"r\", \"_vk_c\".\"keys\"" +
	                           lists + ") AS \"_vk_q\" WHERE \"r\" IS NOT NULL LIMIT 1) AS \"_vk_a\"";
	return "(WITH " + nodes + ", " + fingerprint + " SELECT " + joined(outputs, ", ") +
	       " FROM (SELECT unnest(\"_vk_a\".\"r\") AS \"r\", \"_vk_a\".\"keys\" FROM " + answer + ") AS \"_vk_r\")";
}

std::string Block::graph_call(const Node &node, Pos pos, bool as_join) {
	std::vector<const Node *> columns;
	for (const auto &c : node.children.back().children) {
		if (c.is(Kind::CONSTANT) && c.name.text.empty()) {
			columns.push_back(&c);
		}
	}
	const auto args = arguments(node);
	if (args.size() > columns.size()) {
		fail(node,
		     "graph algorithm '" + shown(node.name.text) + "' takes at most " + std::to_string(columns.size()) +
		         " arguments, the call has " + std::to_string(args.size()),
		     "graph algorithm");
	}
	const std::string sql = graph_sql(node, columns);
	const std::string alias = quote_identifier("_vk_g" + std::to_string(++graph_count));
	std::vector<Cond> conds;
	std::vector<std::pair<std::string, std::string>> binds;
	std::vector<int> held;
	for (size_t i = 0; i < args.size(); ++i) {
		const std::string col = alias + "." + quote_identifier(columns[i]->value.text);
		if (args[i].empty()) {
			continue;
		}
		if (int s = find_source(args[i]); s >= 0 && sources[s].held_by == &node) {
			// Its key is this column: every node is an entity of its table, once.
			if (!as_join) {
				fail(node, "a graph call that stands in for '" + shown(args[i]) + "' must be joined",
				     "graph algorithm");
			}
			sources[s].held_sql = col;
			held.push_back(s);
		} else if (s >= 0) {
			Cond c;
			{
				RefScope r(*this, c.items);
				c.sql = "(" + key(s, node) + " = " + col + ")";
			}
			conds.push_back(std::move(c));
		} else if (const Bound *b = bound_value(args[i], pos.scope)) {
			Cond c{"(" + col + " = " + b->sql + ")", b->items};
			conds.push_back(std::move(c));
		} else if (as_join) {
			binds.emplace_back(args[i], col);
		} else {
			fail(node,
			     "value variable '" + shown(args[i]) +
			         "' cannot be bound inside a disjunction, negation or aggregate filter",
			     "value variable");
		}
	}
	if (!as_join) {
		std::vector<std::string> parts;
		for (auto &c : conds) {
			parts.push_back(c.sql);
		}
		return hoistable("(EXISTS (SELECT 1 FROM " + sql + " AS " + alias +
		                     (parts.empty() ? "" : " WHERE " + joined(parts, " AND ")) + "))",
		                 pos.scope);
	}
	const int id = join_item(pos.scope, sql + " AS " + alias, std::move(conds));
	for (int s : held) {
		sources[s].held_item = id;
	}
	for (auto &[name, column] : binds) {
		scopes[pos.scope].bound[name] = Bound{column, {id}};
	}
	return {};
}

} // namespace vesk::compile
