// Walk and path-query sources: each a derived table of pure SQL over the caller's rows, so it
// sees the caller's transaction and frames and its text replays on its own.
#include "vesk/common/sql_text.hpp"
#include "vesk/compile/block.hpp"
#include "vesk/compile/carried_sql.hpp"
#include "vesk/compile/literal.hpp"
#include "vesk/paths/search.hpp"

#include <algorithm>

namespace vesk::compile {

namespace {

bool is_kind(const Node &n, Kind k) {
	return n.kind == nodetext::number(k);
}

bool decimal(const std::string &t) {
	return !t.empty() && t.size() <= 9 && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
}

const Node &constant_child(const Node &parent, size_t i, const char *what) {
	if (i >= parent.children.size() || !is_kind(parent.children[i], Kind::CONSTANT)) {
		fail(parent, std::string("expected ") + what + " as child " + std::to_string(i), "path");
	}
	return parent.children[i];
}

std::string key_of_table(const catalog::Concept &c) {
	auto keys = catalog::key_columns(c);
	if (keys.size() == 1 || std::find(keys.begin(), keys.end(), "id") != keys.end()) {
		return quote_identifier(keys[0]);
	}
	std::string out = "CONCAT_WS('_'";
	for (const auto &k : keys) {
		out += ", replace(replace(CAST(" + quote_identifier(k) + " AS VARCHAR), '\\', '\\\\'), '_', '\\_')";
	}
	return out + ")";
}

// A bridge end as the entity's key: a qualified end holds "<Concept>:<key>".
std::string end_of(const std::string &column, bool qualified) {
	auto q = quote_identifier(column);
	return qualified ? "substr(" + q + ", strpos(" + q + ", ':') + 1)" : q;
}

} // namespace

void Block::check_path(const Node &child) {
	if (child.name.text != nodetext::kRpqMarkerName) {
		// [16,rel,min,[5,,max][5,,startC][5,,endC][5,,startA][5,,endA]]
		if (child.children.size() != 5) {
			fail(child, "a path walk has five children: max, start and end concept, start and end alias", "path walk");
		}
		for (size_t i = 0; i < 5; ++i) {
			constant_child(child, i, "a CONSTANT");
		}
		const auto &min = child.value.text, &max = child.children[0].value.text;
		if (!decimal(min) || !decimal(max) || std::stol(min) > std::stol(max)) {
			fail(child,
			     "path walk hop counts must be decimal integers with 0 <= min <= max, got " + shown(min) + " and " +
			         shown(max),
			     "path walk");
		}
		const auto *c = ctx.catalog.find_concept(child.children[1].value.text);
		if (!c || !c->registered) {
			fail(child, "unknown concept '" + shown(child.children[1].value.text) + "' (not registered)", "path walk");
		}
		return;
	}
	// [16,__vesk_rpq__,regex,[5,,sel][5,,k][5,,restr][16,endA,endC][16,,startC][5,,startSQL]...]
	if (child.children.size() < 6 || !is_kind(child.children[3], Kind::OPTIONS) ||
	    !is_kind(child.children[4], Kind::OPTIONS)) {
		fail(child, "a path query has selector, k, restrictor, end, start concept and start SQL children",
		     "path query");
	}
	try {
		paths::compile_pattern(child.value.text);
	} catch (const paths::PatternError &e) {
		fail(child,
		     "path pattern '" + shown(child.value.text) + "': " + e.what_text() + " at offset " +
		         std::to_string(e.offset()),
		     "path query");
	}
	const auto &sel = constant_child(child, 0, "the selector").value.text;
	const auto &k = constant_child(child, 1, "k").value.text;
	const auto &restr = constant_child(child, 2, "the restrictor").value.text;
	constant_child(child, 5, "the start SQL");
	auto selector = paths::parse_selector(sel);
	if (!selector) {
		fail(child.children[0], "unknown path selector '" + shown(sel) + "'", "path query");
	}
	if (!paths::parse_restrictor(restr)) {
		fail(child.children[2], "unknown path restrictor '" + shown(restr) + "'", "path query");
	}
	if (paths::takes_k(*selector) && (!decimal(k) || std::stol(k) < 1)) {
		fail(child.children[1], "path selector " + sel + " needs a decimal integer k >= 1, got '" + shown(k) + "'",
		     "path query");
	}
	for (size_t i = 6; i < child.children.size(); ++i) {
		const auto &c = child.children[i];
		if (is_kind(c, Kind::OPTIONS) && (c.children.size() != 1 || !is_kind(c.children[0], Kind::CONSTANT))) {
			fail(c, "a relationship spec has one CONSTANT child, the relationship", "path query");
		}
		if (!is_kind(c, Kind::OPTIONS) && !is_kind(c, Kind::CONSTANT)) {
			fail(c, "unexpected child of a path query", "path query");
		}
	}
}

void Block::path_occurrences() {
	for (size_t x = 0; x < sources.size(); ++x) {
		const auto &s = sources[x];
		if (!s.path) {
			continue;
		}
		// A walk's start and end, and a path query's end, stand where the walk does.
		std::vector<std::string> bound;
		if (s.path_query) {
			bound.push_back(s.path->children[3].name.text);
		} else {
			bound.push_back(s.path->children[3].value.text);
			bound.push_back(s.path->children[4].value.text);
		}
		for (const auto &a : bound) {
			if (int e = find_source(a); e >= 0 && !a.empty()) {
				occurs(e, 0);
				occurs(static_cast<int>(x), 0);
			}
		}
	}
	for (size_t c = 0; c < sources.size(); ++c) {
		if (sources[c].cast_of < 0) {
			// A cast named after the walk, "<walk>_node", carries no navigation.
			for (size_t x = 0; x < sources.size(); ++x) {
				const auto &w = sources[x];
				if (!w.path || w.path_query || sources[c].kind != Source::Kind::Concept) {
					continue;
				}
				std::string stem = w.alias.size() > 4 && w.alias.compare(w.alias.size() - 4, 4, "_tbl") == 0
				                       ? w.alias.substr(0, w.alias.size() - 4)
				                       : w.alias;
				if (sources[c].alias == stem + "_node" || sources[c].alias == w.alias + "_node") {
					sources[c].cast_of = static_cast<int>(x);
				}
			}
		}
		if (sources[c].cast_of >= 0) {
			occurs(static_cast<int>(c), 0);
			occurs(sources[c].cast_of, 0);
		}
	}
}

void Block::path_bindings(std::vector<Cond> &conds) {
	auto bind = [&](int x, const std::string &column_name, int e, const Node &at) {
		Cond c;
		{
			RefScope r(*this, c.items);
			c.sql = "(" + column(x, column_name) + " = " + key(e, at) + ")";
		}
		conds.push_back(std::move(c));
	};
	for (size_t x = 0; x < sources.size(); ++x) {
		auto &s = sources[x];
		if (s.path) {
			if (s.path_query) {
				int e = find_source(s.path->children[3].name.text);
				if (e >= 0 && !s.path->children[3].name.text.empty()) {
					bind(static_cast<int>(x), "dst", e, *s.path);
				}
				continue;
			}
			int st = find_source(s.path->children[3].value.text);
			int en = find_source(s.path->children[4].value.text);
			if (st >= 0 && !sources[st].path) {
				// Root conjuncts on the start alone choose the rows the walk starts from.
				if (!sources[st].optional && sources[st].scope == 0) {
					for (const auto &c : conds) {
						bool alone = !c.items.empty() && std::all_of(c.items.begin(), c.items.end(),
						                                             [&](int i) { return i == sources[st].item; });
						if (alone && !c.aggregate && !c.qualify && fragments_in(c.sql).empty()) {
							s.start_filters.push_back(c.sql);
						}
					}
				}
				bind(static_cast<int>(x), "_vk_start", st, *s.path);
			}
			if (en >= 0 && !sources[en].path) {
				bind(static_cast<int>(x), "_vk_end", en, *s.path);
			}
		}
	}
	for (size_t c = 0; c < sources.size(); ++c) {
		if (sources[c].cast_of >= 0) {
			Cond cond;
			{
				RefScope r(*this, cond.items);
				cond.sql = "(" + key(static_cast<int>(c), *sources[c].node) + " = " +
				           column(sources[c].cast_of, "node_id") + ")";
			}
			conds.push_back(std::move(cond));
		}
	}
}

std::optional<std::string> Block::node_at(const Node &col) {
	if (col.name.text != "node_id" || col.children.size() != 1 || !is_kind(col.children[0], Kind::CONSTANT)) {
		return std::nullopt;
	}
	int x = find_source(col.value.text);
	if (x < 0 || !sources[x].path || sources[x].path_query) {
		return std::nullopt;
	}
	const auto &t = col.children[0].value.text;
	bool negative = !t.empty() && t[0] == '-';
	if (!decimal(negative ? t.substr(1) : t)) {
		fail(col.children[0], "a walk's node position must be an integer, got '" + shown(t) + "'", "node at");
	}
	long i = std::stol(t);
	// Positions count from 0 at the start, from -1 at the end.
	return column(x, "_vk_nodes") + "[" + std::to_string(i >= 0 ? i + 1 : i) + "]";
}

std::string Block::edges_of(const std::string &concept_name, const std::string &member, const Node &at) {
	auto m = catalog::resolve_member(ctx.catalog, concept_name, member);
	if (m.kind != catalog::Member::Kind::Relationship || !m.relation->storage ||
	    m.relation->storage->kind == catalog::Mapping::Kind::JV) {
		fail(at, "member '" + shown(member) + "' of concept '" + shown(concept_name) + "' stores no links", "path");
	}
	const auto &map = *m.relation->storage;
	std::vector<std::string> parts;
	if (map.kind == catalog::Mapping::Kind::JT) {
		// A subtype's links live in its own bridge, and its rows are the concept's rows too; a
		// bridge shared by the hierarchy is read once.
		std::vector<std::string> owners{concept_name};
		for (auto &d : catalog::descendants(ctx.catalog, concept_name)) {
			owners.push_back(d);
		}
		std::vector<const catalog::Mapping *> read;
		for (const auto &o : owners) {
			auto own = o == concept_name ? m : catalog::resolve_member(ctx.catalog, o, member);
			if (own.kind != catalog::Member::Kind::Relationship || !own.relation->storage ||
			    own.relation->storage->kind != catalog::Mapping::Kind::JT) {
				continue;
			}
			const auto &jt = *own.relation->storage;
			if (std::any_of(read.begin(), read.end(), [&](const catalog::Mapping *r) {
				    return r->table == jt.table && r->source_key == jt.source_key && r->target_key == jt.target_key;
			    })) {
				continue;
			}
			read.push_back(&jt);
			auto a = end_of(jt.source_key, jt.source_qualified), b = end_of(jt.target_key, jt.target_qualified);
			std::string f = jt.value_column ? quote_identifier(*jt.value_column) : "NULL";
			parts.push_back("SELECT " + a + " AS \"a\", " + b + " AS \"b\", " + f + " AS \"f\" FROM " +
			                quote_identifier(jt.table) + " WHERE (" + quote_identifier(jt.source_key) +
			                " IS NOT NULL) AND (" + quote_identifier(jt.target_key) + " IS NOT NULL)");
		}
	} else if (map.kind == catalog::Mapping::Kind::FK) {
		std::vector<std::string> owners{concept_name};
		for (auto &d : catalog::descendants(ctx.catalog, concept_name)) {
			owners.push_back(d);
		}
		for (const auto &o : owners) {
			const auto *c = ctx.catalog.find_concept(o);
			if (!c || !c->table) {
				continue;
			}
			std::string col = map.column;
			auto own = c->relationships.find(member);
			if (own != c->relationships.end() && own->second.storage &&
			    own->second.storage->kind == catalog::Mapping::Kind::FK) {
				col = own->second.storage->column;
			}
			parts.push_back("SELECT " + key_of_table(*c) + " AS \"a\", " + quote_identifier(col) +
			                " AS \"b\", NULL AS \"f\" FROM " + quote_identifier(*c->table) + " WHERE (" +
			                quote_identifier(col) + " IS NOT NULL)");
		}
	} else {
		const std::string target = m.relation->target.value_or("");
		const auto *t = ctx.catalog.find_concept(target);
		if (!t || !t->registered || !t->table) {
			fail(at, "the target '" + shown(target) + "' of '" + shown(member) + "' has no table", "path");
		}
		parts.push_back("SELECT " + quote_identifier(map.column) + " AS \"a\", " + key_of_table(*t) +
		                " AS \"b\", NULL AS \"f\" FROM " + quote_identifier(*t->table) + " WHERE (" +
		                quote_identifier(map.column) + " IS NOT NULL)");
	}
	if (parts.empty()) {
		fail(at, "member '" + shown(member) + "' of concept '" + shown(concept_name) + "' has no table", "path");
	}
	std::string out;
	for (size_t i = 0; i < parts.size(); ++i) {
		out += (i ? " UNION ALL " : "") + parts[i];
	}
	return out;
}

namespace {

// Whether the query reads a column of `alias` named `name` (or the whole variable).
bool reads_column(const Node &root, const std::string &alias, std::initializer_list<const char *> names) {
	std::vector<const Node *> stack{&root};
	while (!stack.empty()) {
		const Node *n = stack.back();
		stack.pop_back();
		if (is_kind(*n, Kind::COLUMN) && n->value.text == alias) {
			for (const char *name : names) {
				if (n->name.text == name) {
					return true;
				}
			}
		}
		for (const auto &c : n->children) {
			stack.push_back(&c);
		}
	}
	return false;
}

} // namespace

std::string Block::path_item(int source) {
	auto &s = sources[source];
	const Node &p = *s.path;
	if (!s.path_query) {
		const auto &start_concept = p.children[1].value.text;
		std::string edges = edges_of(start_concept, p.name.text, p);
		int st = find_source(p.children[3].value.text);
		std::string starts;
		if (st >= 0 && !sources[st].path && sources[st].kind == Source::Kind::Concept) {
			std::vector<int> ignored;
			RefScope r(*this, ignored);
			starts = "SELECT " + key(st, p) + " AS \"k\" FROM " + from_item(st);
			for (size_t i = 0; i < s.start_filters.size(); ++i) {
				starts += (i ? " AND " : " WHERE ") + s.start_filters[i];
			}
		} else {
			std::vector<std::string> branches{start_concept};
			for (auto &d : catalog::descendants(ctx.catalog, start_concept)) {
				branches.push_back(d);
			}
			for (const auto &b : branches) {
				const auto *c = ctx.catalog.find_concept(b);
				if (c && c->table) {
					starts += std::string(starts.empty() ? "" : " UNION ALL ") + "SELECT " + key_of_table(*c) +
					          " AS \"k\" FROM " + quote_identifier(*c->table);
				}
			}
		}
		const std::string min = p.value.text, max = p.children[0].value.text;
		return "(WITH RECURSIVE \"_vk_e\"(\"a\", \"b\", \"f\") AS (" + edges +
		       "), \"_vk_w\"(\"s\", \"n\", \"d\", \"nodes\", \"fields\") AS (SELECT \"k\", \"k\", 0, [\"k\"], "
		       "[(SELECT \"f\" FROM \"_vk_e\" WHERE FALSE)] FROM (" +
		       starts +
		       ") AS \"_vk_s\" UNION ALL SELECT \"w\".\"s\", \"e\".\"b\", \"w\".\"d\" + 1, "
		       "list_append(\"w\".\"nodes\", "
		       "\"e\".\"b\"), list_append(\"w\".\"fields\", \"e\".\"f\") FROM \"_vk_w\" AS \"w\" INNER JOIN \"_vk_e\" "
		       "AS "
		       "\"e\" ON (\"e\".\"a\" = \"w\".\"n\") WHERE (\"w\".\"d\" < " +
		       max +
		       ")) SELECT \"p\".\"path_id\", \"x\".\"step\", \"p\".\"d\" AS \"length\", \"p\".\"nodes\"[\"x\".\"step\" "
		       "+ "
		       "1] AS \"node_id\", \"p\".\"fields\"[\"x\".\"step\" + 1] AS \"field_1\", CASE WHEN "
		       "(\"p\".\"fields\"[\"x\".\"step\" + 1] IS NOT NULL) THEN 1 END AS \"fidx\", \"p\".\"nodes\"[1] AS "
		       "\"_vk_start\", \"p\".\"nodes\"[-1] AS \"_vk_end\", \"p\".\"nodes\" AS \"_vk_nodes\" FROM (SELECT *, "
		       "row_number() OVER (ORDER BY \"s\", \"nodes\", \"fields\") AS \"path_id\" FROM \"_vk_w\" WHERE (\"d\" "
		       ">= " +
		       min +
		       ")) AS \"p\" CROSS JOIN LATERAL (SELECT unnest(range(0, \"p\".\"d\" + 1)) AS \"step\") AS \"x\") AS " +
		       s.sql_alias;
	}
	// The edges under their labels, the starts, every key numbered, the aggregate over numbers. The
	// result's members `group` and `rank` are columns too: its stub is registered only by a later
	// rebuild, so nothing maps them to group_num and rank_num by the time the statement compiles.
	std::string edges;
	std::vector<std::string> values;
	for (size_t i = 6; i < p.children.size(); ++i) {
		const auto &c = p.children[i];
		if (is_kind(c, Kind::CONSTANT)) {
			values.push_back(text_literal(c.value.text));
			continue;
		}
		edges += std::string(edges.empty() ? "" : " UNION ALL ") + "SELECT \"a\", \"b\", " + text_literal(c.name.text) +
		         " AS \"l\" FROM (" + edges_of(c.value.text, c.children[0].value.text, c) + ") AS \"_vk_x\"";
	}
	if (edges.empty()) {
		edges = "SELECT NULL AS \"a\", NULL AS \"b\", NULL AS \"l\" WHERE FALSE";
	}
	const auto &start_concept = p.children[4].value.text;
	const auto &start_sql = p.children[5].value.text;
	std::string starts;
	if (!start_sql.empty()) {
		CarriedSql carried;
		auto problem = check_carried_sql(start_sql, CarriedSql::Use::Statement, carried);
		if (!problem.empty()) {
			fail(p.children[5], "embedded SQL for 'start' " + problem, "path query");
		}
		if (carried.parameter && ctx.road == Road::Direct) {
			fail(p.children[5],
			     "query parameter '" + shown(*carried.parameter) + "' needs a value: run the query with params");
		}
		starts = "SELECT * FROM (" + carried.sql + ")";
	} else if (!start_concept.empty()) {
		const auto *c = ctx.catalog.find_concept(start_concept);
		if (!c || !c->registered || !c->table) {
			fail(p.children[4], "unknown concept '" + shown(start_concept) + "' (not registered)", "path query");
		}
		starts = "SELECT " + key_of_table(*c) + " FROM " + quote_identifier(*c->table);
		for (auto &d : catalog::descendants(ctx.catalog, start_concept)) {
			const auto *dc = ctx.catalog.find_concept(d);
			if (dc && dc->table) {
				starts += " UNION ALL SELECT " + key_of_table(*dc) + " FROM " + quote_identifier(*dc->table);
			}
		}
	} else {
		// Literal starts are data: matched against the edges' ends as text.
		std::string in;
		for (size_t i = 0; i < values.size(); ++i) {
			in += (i ? ", " : "") + values[i];
		}
		starts =
		    "SELECT \"k\" FROM (SELECT \"a\" AS \"k\" FROM \"_vk_e\" UNION SELECT \"b\" FROM \"_vk_e\") AS \"_vk_u\" "
		    "WHERE " +
		    (values.empty() ? std::string("FALSE") : "(CAST(\"k\" AS VARCHAR) IN (" + in + "))");
	}
	const auto &sel = p.children[0].value.text;
	auto selector = *paths::parse_selector(sel);
	std::string k = paths::takes_k(selector) ? p.children[1].value.text : "0";
	bool details = reads_column(query, s.alias, {"nodes", "labels"});
	return "(WITH \"_vk_e\"(\"a\", \"b\", \"l\") AS (" + edges + "), \"_vk_s\"(\"k\") AS (" + starts +
	       "), \"_vk_k\"(\"k\", \"n\") AS (SELECT \"k\", row_number() OVER (ORDER BY \"k\") FROM (SELECT \"a\" AS "
	       "\"k\" "
	       "FROM \"_vk_e\" UNION SELECT \"b\" FROM \"_vk_e\" UNION SELECT \"k\" FROM \"_vk_s\") AS \"_vk_u\" WHERE "
	       "(\"k\" "
	       "IS NOT NULL)), \"_vk_m\"(\"keys\") AS (SELECT list(\"k\" ORDER BY \"n\") FROM \"_vk_k\"), \"_vk_r\"(\"r\") "
	       "AS "
	       "(SELECT unnest(vesk_rpq_walk(\"i\".\"a\", \"i\".\"b\", \"i\".\"l\", " +
	       text_literal(p.value.text) + ", " + text_literal(sel) + ", " + k + ", " +
	       text_literal(p.children[2].value.text) + ", " + (details ? "TRUE" : "FALSE") +
	       ")) FROM (SELECT \"ka\".\"n\" AS \"a\", \"kb\".\"n\" AS \"b\", \"e\".\"l\" AS \"l\" FROM \"_vk_e\" AS \"e\" "
	       "INNER JOIN \"_vk_k\" AS \"ka\" ON (\"ka\".\"k\" = \"e\".\"a\") INNER JOIN \"_vk_k\" AS \"kb\" ON "
	       "(\"kb\".\"k\" = \"e\".\"b\") UNION ALL SELECT \"ks\".\"n\", NULL, NULL FROM \"_vk_s\" AS \"s\" INNER JOIN "
	       "\"_vk_k\" AS \"ks\" ON (\"ks\".\"k\" = \"s\".\"k\")) AS \"i\") SELECT \"r\".\"r\".\"path_id\" AS "
	       "\"path_id\", \"r\".\"r\".\"length\" AS \"length\", \"m\".\"keys\"[\"r\".\"r\".\"src\"] AS \"src\", "
	       "\"m\".\"keys\"[\"r\".\"r\".\"dst\"] AS \"dst\", CASE WHEN (\"r\".\"r\".\"nodes\" IS NOT NULL) THEN "
	       "[\"m\".\"keys\"[\"_vk_x\"] FOR \"_vk_x\" IN \"r\".\"r\".\"nodes\"] END AS \"nodes\", "
	       "\"r\".\"r\".\"labels\" "
	       "AS \"labels\", \"r\".\"r\".\"group_num\" AS \"group_num\", \"r\".\"r\".\"rank_num\" AS \"rank_num\", "
	       "\"r\".\"r\".\"group_num\" AS \"group\", "
	       "\"r\".\"r\".\"rank_num\" AS \"rank\" FROM "
	       "\"_vk_r\" AS \"r\" CROSS JOIN \"_vk_m\" AS \"m\") AS " +
	       s.sql_alias;
}

} // namespace vesk::compile
