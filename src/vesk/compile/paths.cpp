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

bool decimal(const std::string &t) {
	return !t.empty() && t.size() <= 9 && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
}

const Node &constant_child(const Node &parent, size_t i, const char *what) {
	if (i >= parent.children.size() || !parent.children[i].is(Kind::CONSTANT)) {
		fail(parent, std::string("expected ") + what + " as child " + std::to_string(i), "path");
	}
	return parent.children[i];
}

// A table's key as its rows hold it, read through `row` when one is given.
std::string key_of_table(const catalog::Concept &c, const std::string &row = {}) {
	auto keys = catalog::key_columns(c);
	auto col = [&](const std::string &k) {
		return row.empty() ? quote_identifier(k) : row + "." + quote_identifier(k);
	};
	if (keys.size() == 1 || std::find(keys.begin(), keys.end(), "id") != keys.end()) {
		return col(keys[0]);
	}
	std::string out = "CONCAT_WS('_'";
	for (const auto &k : keys) {
		out += ", replace(replace(CAST(" + col(k) + " AS VARCHAR), '\\', '\\\\'), '_', '\\_')";
	}
	return out + ")";
}

// Where a walk's nodes are (concept, key): a hierarchy reads several tables whose keys are
// assigned independently. Each end of a link's rows is a key and, then, the concept it names.
struct End {
	std::string key;
	std::string concept_name; // SQL: a literal, a column of a look-up, or NULL where no table holds it
	std::string join;         // the look-up that finds the concept of a bare key, if one is needed
};

// The concepts whose tables a key of `names` may be in, each table once.
std::vector<std::pair<std::string, const catalog::Concept *>> keyed_concepts(const catalog::Catalog &catalog,
                                                                             const std::vector<std::string> &names) {
	std::vector<std::pair<std::string, const catalog::Concept *>> out;
	for (const auto &n : names) {
		const auto *c = catalog.find_concept(n);
		if (!c || !c->registered || !c->table ||
		    std::any_of(out.begin(), out.end(), [&](auto &o) { return *o.second->table == *c->table; })) {
			continue;
		}
		out.emplace_back(n, c);
	}
	return out;
}

std::vector<std::string> with_descendants(const catalog::Catalog &catalog, const std::string &name) {
	std::vector<std::string> out{name};
	for (auto &d : catalog::descendants(catalog, name)) {
		out.push_back(d);
	}
	return out;
}

// A bridge end as the entity's key. Untyped, a qualified end's "<Concept>:<key>" is cut after the
// colon. Typed, the end is looked up among the tables of the concepts it may name: a qualified one
// by its whole text, which gives the key its type and drops an end that names no row; a bare one
// by key, where several tables could hold it.
End end_of(const std::string &column, bool qualified, bool typed, const std::string &row,
           const catalog::Catalog &catalog, const std::vector<std::string> &concepts, const std::string &lookup) {
	auto q = row.empty() ? quote_identifier(column) : row + "." + quote_identifier(column);
	if (qualified && !typed) {
		return {"substr(" + q + ", strpos(" + q + ", ':') + 1)", "NULL", ""};
	}
	auto tables = keyed_concepts(catalog, concepts);
	if (!qualified && tables.size() <= 1) {
		return {q, tables.empty() ? "NULL" : text_literal(tables[0].first), ""};
	}
	std::string u;
	for (const auto &[name, c] : tables) {
		u += std::string(u.empty() ? "" : " UNION ALL ") + "SELECT " + text_literal(name) + " AS \"c\", " +
		     key_of_table(*c) + " AS \"k\" FROM " + quote_identifier(*c->table);
	}
	if (u.empty()) {
		u = "SELECT NULL AS \"c\", NULL AS \"k\" WHERE FALSE";
	}
	const std::string c = lookup + ".\"c\"", k = lookup + ".\"k\"";
	if (qualified) {
		return {k, c, " INNER JOIN (" + u + ") AS " + lookup + " ON (concat(" + c + ", ':', " + k + ") = " + q + ")"};
	}
	return {q, c, " LEFT JOIN (" + u + ") AS " + lookup + " ON (" + k + " = " + q + ")"};
}

bool has_descendant_tables(const catalog::Catalog &catalog, const std::string &name) {
	return keyed_concepts(catalog, with_descendants(catalog, name)).size() > 1;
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
	if (child.children.size() < 6 || !child.children[3].is(Kind::OPTIONS) || !child.children[4].is(Kind::OPTIONS)) {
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
		if (c.is(Kind::OPTIONS) && (c.children.size() != 1 || !c.children[0].is(Kind::CONSTANT))) {
			fail(c, "a relationship spec has one CONSTANT child, the relationship", "path query");
		}
		if (!c.is(Kind::OPTIONS) && !c.is(Kind::CONSTANT)) {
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
	// A column of the walk equals a variable's key; where the walk's nodes are typed, its concept
	// column equals the variable's concept too.
	auto bind = [&](int x, const std::string &column_name, const std::string &concept_column, int e, const Node &at) {
		Cond c;
		{
			RefScope r(*this, c.items);
			c.sql = "(" + column(x, column_name) + " = " + key(e, at) + ")";
			if (typed_nodes(*sources[x].path)) {
				c.sql = "(" + c.sql + " AND (" + column(x, concept_column) + " = " + concept_name_sql(e) + "))";
			}
		}
		conds.push_back(std::move(c));
	};
	for (size_t x = 0; x < sources.size(); ++x) {
		auto &s = sources[x];
		if (s.path) {
			if (s.path_query) {
				int e = find_source(s.path->children[3].name.text);
				if (e >= 0 && !s.path->children[3].name.text.empty()) {
					bind(static_cast<int>(x), "dst", "_vk_dst_concept", e, *s.path);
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
				bind(static_cast<int>(x), "_vk_start", "_vk_start_concept", st, *s.path);
			}
			if (en >= 0 && !sources[en].path) {
				bind(static_cast<int>(x), "_vk_end", "_vk_end_concept", en, *s.path);
			}
		}
	}
	for (size_t c = 0; c < sources.size(); ++c) {
		if (sources[c].cast_of >= 0) {
			bind(sources[c].cast_of, "node_id", "_vk_node_concept", static_cast<int>(c), *sources[c].node);
		}
	}
}

std::optional<std::string> Block::node_at(const Node &col) {
	if (col.name.text != "node_id" || col.children.size() != 1 || !col.children[0].is(Kind::CONSTANT)) {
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

std::string Block::edges_of(const std::string &concept_name, const std::string &member, const Node &at, bool typed) {
	auto m = catalog::resolve_member(ctx.catalog, concept_name, member);
	if (m.kind != catalog::Member::Kind::Relationship || !m.relation->storage ||
	    m.relation->storage->kind == catalog::Mapping::Kind::JV) {
		fail(at, "member '" + shown(member) + "' of concept '" + shown(concept_name) + "' stores no links", "path");
	}
	const auto &map = *m.relation->storage;
	const auto owners = with_descendants(ctx.catalog, concept_name);
	const auto targets = with_descendants(ctx.catalog, m.relation->target.value_or(""));
	// One row a link: its ends, the value of its hop, and with `typed` the concepts of its ends.
	auto row = [&](const End &a, const End &b, const std::string &f, const std::string &from,
	               const std::string &where) {
		std::string out = "SELECT " + a.key + " AS \"a\", " + b.key + " AS \"b\", " + f + " AS \"f\"";
		if (typed) {
			out += ", " + a.concept_name + " AS \"ac\", " + b.concept_name + " AS \"bc\"";
		}
		return out + " FROM " + from + (typed ? a.join + b.join : "") + " WHERE " + where;
	};
	// Typed rows read their table under an alias: a look-up's columns would shadow its own.
	const std::string alias = typed ? "\"_vk_j\"" : "";
	auto col = [&](const std::string &c) { return typed ? alias + "." + quote_identifier(c) : quote_identifier(c); };
	auto from = [&](const std::string &table) { return quote_identifier(table) + (typed ? " AS " + alias : ""); };
	std::vector<std::string> parts;
	if (map.kind == catalog::Mapping::Kind::JT) {
		// A subtype's links live in its own bridge, and its rows are the concept's rows too; a
		// bridge shared by the hierarchy is read once, its rows' sources any of the concepts sharing it.
		std::vector<std::pair<const catalog::Mapping *, std::vector<std::string>>> read;
		for (const auto &o : owners) {
			auto own = o == concept_name ? m : catalog::resolve_member(ctx.catalog, o, member);
			if (own.kind != catalog::Member::Kind::Relationship || !own.relation->storage ||
			    own.relation->storage->kind != catalog::Mapping::Kind::JT) {
				continue;
			}
			const auto &jt = *own.relation->storage;
			auto same = std::find_if(read.begin(), read.end(), [&](const auto &r) {
				return r.first->table == jt.table && r.first->source_key == jt.source_key &&
				       r.first->target_key == jt.target_key;
			});
			if (same != read.end()) {
				same->second.push_back(o);
			} else {
				read.push_back({&jt, {o}});
			}
		}
		for (const auto &[jt, sharing] : read) {
			auto a = end_of(jt->source_key, jt->source_qualified, typed, alias, ctx.catalog, sharing, "\"_vk_ca\"");
			auto b = end_of(jt->target_key, jt->target_qualified, typed, alias, ctx.catalog, targets, "\"_vk_cb\"");
			std::string f = jt->value_column ? col(*jt->value_column) : "NULL";
			parts.push_back(
			    row(a, b, f, from(jt->table),
				    "(" + col(jt->source_key) + " IS NOT NULL) AND (" + col(jt->target_key) + " IS NOT NULL)"));
		}
	} else if (map.kind == catalog::Mapping::Kind::FK) {
		for (const auto &o : owners) {
			const auto *c = ctx.catalog.find_concept(o);
			if (!c || !c->table) {
				continue;
			}
			std::string column = map.column;
			auto own = c->relationships.find(member);
			if (own != c->relationships.end() && own->second.storage &&
			    own->second.storage->kind == catalog::Mapping::Kind::FK) {
				column = own->second.storage->column;
			}
			// The link is the row's own: its source is the table's concept.
			End a{key_of_table(*c), text_literal(o), ""};
			auto b = end_of(column, false, typed, alias, ctx.catalog, targets, "\"_vk_cb\"");
			if (typed) {
				a.key = key_of_table(*c, alias);
			}
			parts.push_back(row(a, b, "NULL", from(*c->table), "(" + col(column) + " IS NOT NULL)"));
		}
	} else {
		const std::string target = m.relation->target.value_or("");
		const auto *t = ctx.catalog.find_concept(target);
		if (!t || !t->registered || !t->table) {
			fail(at, "the target '" + shown(target) + "' of '" + shown(member) + "' has no table", "path");
		}
		auto a = end_of(map.column, false, typed, alias, ctx.catalog, owners, "\"_vk_ca\"");
		End b{typed ? key_of_table(*t, alias) : key_of_table(*t), text_literal(target), ""};
		parts.push_back(row(a, b, "NULL", from(*t->table), "(" + col(map.column) + " IS NOT NULL)"));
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

bool Block::typed_nodes(const Node &path) const {
	auto target_of = [&](const std::string &concept_name, const std::string &member) {
		auto m = catalog::resolve_member(ctx.catalog, concept_name, member);
		return m.relation && m.relation->target ? *m.relation->target : std::string();
	};
	std::vector<std::string> concepts;
	if (path.name.text != nodetext::kRpqMarkerName) {
		const auto &c = path.children[1].value.text;
		concepts = {c, target_of(c, path.name.text)};
	} else {
		concepts.push_back(path.children[4].value.text);
		for (size_t i = 6; i < path.children.size(); ++i) {
			const auto &spec = path.children[i];
			if (spec.is(Kind::OPTIONS)) {
				concepts.push_back(spec.value.text);
				concepts.push_back(target_of(spec.value.text, spec.children[0].value.text));
			}
		}
	}
	return std::any_of(concepts.begin(), concepts.end(),
	                   [&](const std::string &c) { return !c.empty() && has_descendant_tables(ctx.catalog, c); });
}

namespace {

// Whether the query reads a column of `alias` named `name` (or the whole variable).
bool reads_column(const Node &root, const std::string &alias, std::initializer_list<const char *> names) {
	std::vector<const Node *> stack{&root};
	while (!stack.empty()) {
		const Node *n = stack.back();
		stack.pop_back();
		if (n->is(Kind::COLUMN) && n->value.text == alias) {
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

namespace {

// The literal start values as a condition on a node's key "k", compared in the key's own type: a
// number with numeric keys (so 1.0 is key 1, and 1.5 no key), a truth value with Boolean ones (and
// as 1 or 0 with numeric ones), anything with text keys as the text it is. DuckDB knows the key's
// type when it binds the statement; the branch for the other types never runs.
std::string start_match(const Node &marker) {
	std::vector<std::string> numbers, truths, texts;
	for (size_t i = 6; i < marker.children.size(); ++i) {
		const auto &c = marker.children[i];
		if (!c.is(Kind::CONSTANT)) {
			continue;
		}
		texts.push_back(text_literal(c.value.text));
		auto lit = read_literal(c.value.text);
		if (!lit) {
			continue;
		}
		switch (lit->kind) {
		case Literal::Class::Integer:
		case Literal::Class::Decimal:
		case Literal::Class::Float:
			numbers.push_back(lit->sql);
			break;
		case Literal::Class::Boolean:
			truths.push_back(lit->truth ? "TRUE" : "FALSE");
			numbers.push_back(lit->truth ? "1" : "0");
			break;
		default:
			break;
		}
	}
	if (texts.empty()) {
		return "FALSE";
	}
	auto in = [](const std::vector<std::string> &values, const std::string &key) {
		if (values.empty()) {
			return std::string("FALSE");
		}
		std::string out = "(" + key + " IN (";
		for (size_t i = 0; i < values.size(); ++i) {
			out += (i ? ", " : "") + values[i];
		}
		return out + "))";
	};
	return "(CASE WHEN (typeof(\"k\") IN ('TINYINT', 'SMALLINT', 'INTEGER', 'BIGINT', 'HUGEINT', 'UTINYINT', "
	       "'USMALLINT', 'UINTEGER', 'UBIGINT', 'UHUGEINT', 'FLOAT', 'DOUBLE') OR (typeof(\"k\") LIKE 'DECIMAL%')) "
	       "THEN " +
	       in(numbers, "\"k\"") + " WHEN (typeof(\"k\") = 'BOOLEAN') THEN " + in(truths, "\"k\"") + " ELSE " +
	       in(texts, "CAST(\"k\" AS VARCHAR)") + " END)";
}

} // namespace

std::string Block::path_item(int source) {
	auto &s = sources[source];
	const Node &p = *s.path;
	const bool typed = typed_nodes(p);
	// Typed nodes carry their concept beside their key, "c" beside "k", wherever a key goes.
	auto with = [&](const std::string &plain, const std::string &concept_part) {
		return typed ? plain + concept_part : plain;
	};
	if (!s.path_query) {
		const auto &start_concept = p.children[1].value.text;
		std::string edges = edges_of(start_concept, p.name.text, p, typed);
		int st = find_source(p.children[3].value.text);
		std::string starts;
		if (st >= 0 && !sources[st].path && sources[st].kind == Source::Kind::Concept) {
			std::vector<int> ignored;
			RefScope r(*this, ignored);
			starts = "SELECT " + key(st, p) + " AS \"k\"" + with("", ", " + concept_name_sql(st) + " AS \"c\"") +
			         " FROM " + from_item(st);
			for (size_t i = 0; i < s.start_filters.size(); ++i) {
				starts += (i ? " AND " : " WHERE ") + s.start_filters[i];
			}
		} else {
			for (const auto &[name, c] : keyed_concepts(ctx.catalog, with_descendants(ctx.catalog, start_concept))) {
				starts += std::string(starts.empty() ? "" : " UNION ALL ") + "SELECT " + key_of_table(*c) +
				          " AS \"k\"" + with("", ", " + text_literal(name) + " AS \"c\"") + " FROM " +
				          quote_identifier(*c->table);
			}
		}
		const std::string min = p.value.text, max = p.children[0].value.text;
		return "(WITH RECURSIVE \"_vk_e\"(\"a\", \"b\", \"f\"" + with("", ", \"ac\", \"bc\"") + ") AS (" + edges +
		       "), \"_vk_w\"(\"s\", \"n\", \"d\", \"nodes\", \"fields\"" + with("", ", \"sc\", \"nc\", \"concepts\"") +
		       ") AS (SELECT \"k\", \"k\", 0, [\"k\"], [(SELECT \"f\" FROM \"_vk_e\" WHERE FALSE)]" +
		       with("", ", \"c\", \"c\", [\"c\"]") + " FROM (" + starts +
		       ") AS \"_vk_s\" UNION ALL SELECT \"w\".\"s\", \"e\".\"b\", \"w\".\"d\" + 1, "
		       "list_append(\"w\".\"nodes\", "
		       "\"e\".\"b\"), list_append(\"w\".\"fields\", \"e\".\"f\")" +
		       with("", ", \"w\".\"sc\", \"e\".\"bc\", list_append(\"w\".\"concepts\", \"e\".\"bc\")") +
		       " FROM \"_vk_w\" AS \"w\" INNER JOIN \"_vk_e\" AS \"e\" ON (\"e\".\"a\" = \"w\".\"n\")" +
		       with("", " AND (\"e\".\"ac\" IS NOT DISTINCT FROM \"w\".\"nc\")") + " WHERE (\"w\".\"d\" < " + max +
		       ")) SELECT \"p\".\"path_id\", \"x\".\"step\", \"p\".\"d\" AS \"length\", \"p\".\"nodes\"[\"x\".\"step\" "
		       "+ 1] AS \"node_id\", \"p\".\"fields\"[\"x\".\"step\" + 1] AS \"field_1\", CASE WHEN "
		       "(\"p\".\"fields\"[\"x\".\"step\" + 1] IS NOT NULL) THEN 1 END AS \"fidx\", \"p\".\"nodes\"[1] AS "
		       "\"_vk_start\", \"p\".\"nodes\"[-1] AS \"_vk_end\", \"p\".\"nodes\" AS \"_vk_nodes\"" +
		       with("", ", \"p\".\"concepts\"[\"x\".\"step\" + 1] AS \"_vk_node_concept\", \"p\".\"concepts\"[1] AS "
		                "\"_vk_start_concept\", \"p\".\"concepts\"[-1] AS \"_vk_end_concept\"") +
		       " FROM (SELECT *, row_number() OVER (ORDER BY \"s\", " + with("", "\"sc\", ") + "\"nodes\", " +
		       with("", "\"concepts\", ") + "\"fields\") AS \"path_id\" FROM \"_vk_w\" WHERE (\"d\" >= " + min +
		       ")) AS \"p\" CROSS JOIN LATERAL (SELECT unnest(range(0, \"p\".\"d\" + 1)) AS \"step\") AS \"x\") AS " +
		       s.sql_alias;
	}
	// The edges under their labels, the starts, every node numbered, the walk over the numbers,
	// gathered into lists. The result's members `group` and `rank` are columns too: its stub is
	// registered only by a later rebuild, so nothing maps them to group_num and rank_num by the
	// time the statement compiles.
	std::string edges;
	for (size_t i = 6; i < p.children.size(); ++i) {
		const auto &c = p.children[i];
		if (c.is(Kind::OPTIONS)) {
			edges += std::string(edges.empty() ? "" : " UNION ALL ") + "SELECT \"a\", \"b\", " +
			         text_literal(c.name.text) + " AS \"l\"" + with("", ", \"ac\", \"bc\"") + " FROM (" +
			         edges_of(c.value.text, c.children[0].value.text, c, typed) + ") AS \"_vk_x\"";
		}
	}
	if (edges.empty()) {
		edges = "SELECT NULL AS \"a\", NULL AS \"b\", NULL AS \"l\"" + with("", ", NULL AS \"ac\", NULL AS \"bc\"") +
		        " WHERE FALSE";
	}
	const std::string ends = "SELECT \"a\" AS \"k\"" + with("", ", \"ac\" AS \"c\"") +
	                         " FROM \"_vk_e\" UNION SELECT \"b\"" + with("", ", \"bc\"") + " FROM \"_vk_e\"";
	const auto &start_concept = p.children[4].value.text;
	const auto &start_sql = p.children[5].value.text;
	std::string concept_starts;
	if (!start_concept.empty()) {
		const auto *c = ctx.catalog.find_concept(start_concept);
		if (!c || !c->registered || !c->table) {
			fail(p.children[4], "unknown concept '" + shown(start_concept) + "' (not registered)", "path query");
		}
		for (const auto &[name, entry] : keyed_concepts(ctx.catalog, with_descendants(ctx.catalog, start_concept))) {
			concept_starts += std::string(concept_starts.empty() ? "" : " UNION ALL ") + "SELECT " +
			                  key_of_table(*entry) + " AS \"k\"" + with("", ", " + text_literal(name) + " AS \"c\"") +
			                  " FROM " + quote_identifier(*entry->table);
		}
	}
	std::string starts;
	if (!start_sql.empty()) {
		CarriedSql carried;
		auto problem = check_carried_sql(start_sql, CarriedSql::Use::Statement, carried);
		if (!problem.empty()) {
			fail(p.children[5], "embedded SQL for 'start' " + problem, "path query");
		}
		if (carried.parameter && ctx.road == CompileRoad::Direct) {
			fail(p.children[5],
			     "query parameter '" + shown(*carried.parameter) + "' needs a value: run the query with params");
		}
		// It selects the start concept's keys; typed nodes take their concepts from its tables.
		starts = typed ? "SELECT \"k\", \"c\" FROM (" + (concept_starts.empty() ? ends : concept_starts) +
		                     ") AS \"_vk_u\" WHERE (\"k\" IN (SELECT * FROM (" + carried.sql + ")))"
		               : "SELECT * FROM (" + carried.sql + ")";
	} else if (!concept_starts.empty()) {
		starts = concept_starts;
	} else {
		// Literal starts are data: each is the node of that key, whatever its concept.
		starts = "SELECT \"k\"" + with("", ", \"c\"") + " FROM (" + ends + ") AS \"_vk_u\" WHERE " + start_match(p);
	}
	const auto &sel = p.children[0].value.text;
	auto selector = *paths::parse_selector(sel);
	std::string k = paths::takes_k(selector) ? p.children[1].value.text : "0";
	bool details = reads_column(query, s.alias, {"nodes", "labels"});
	auto node = [&](const char *n, const char *key, const char *concept_name) {
		return "(\"" + std::string(n) + "\".\"k\" = " + key + ")" +
		       with("", " AND (\"" + std::string(n) + "\".\"c\" IS NOT DISTINCT FROM " + concept_name + ")");
	};
	return "(WITH \"_vk_e\"(\"a\", \"b\", \"l\"" + with("", ", \"ac\", \"bc\"") + ") AS (" + edges +
	       "), \"_vk_s\"(\"k\"" + with("", ", \"c\"") + ") AS (" + starts + "), \"_vk_k\"(\"k\", " +
	       with("", "\"c\", ") + "\"n\") AS (SELECT \"k\", " + with("", "\"c\", ") +
	       "row_number() OVER (ORDER BY \"k\"" + with("", ", \"c\"") + ") FROM (" + ends + " UNION SELECT \"k\"" +
	       with("", ", \"c\"") + " FROM \"_vk_s\") AS \"_vk_u\" WHERE (\"k\" IS NOT NULL)), \"_vk_m\"(\"keys\"" +
	       with("", ", \"concepts\"") + ") AS (SELECT list(\"k\" ORDER BY \"n\")" +
	       with("", ", list(\"c\" ORDER BY \"n\")") +
	       " FROM \"_vk_k\"), \"_vk_r\"(\"r\") AS (SELECT unnest(vesk_rpq_walk(\"g\".\"e\", \"t\".\"s\", " +
	       text_literal(p.value.text) + ", " + text_literal(sel) + ", " + k + ", " +
	       text_literal(p.children[2].value.text) + ", " + (details ? "TRUE" : "FALSE") +
	       ")) FROM (SELECT list({'from': \"ka\".\"n\", 'to': \"kb\".\"n\", 'label': \"e\".\"l\"}) AS \"e\" FROM "
	       "\"_vk_e\" AS \"e\" INNER JOIN \"_vk_k\" AS \"ka\" ON " +
	       node("ka", "\"e\".\"a\"", "\"e\".\"ac\"") + " INNER JOIN \"_vk_k\" AS \"kb\" ON " +
	       node("kb", "\"e\".\"b\"", "\"e\".\"bc\"") +
	       ") AS \"g\" CROSS JOIN (SELECT list(\"ks\".\"n\") AS \"s\" FROM \"_vk_s\" AS \"s\" INNER JOIN \"_vk_k\" AS "
	       "\"ks\" ON " +
	       node("ks", "\"s\".\"k\"", "\"s\".\"c\"") +
	       ") AS \"t\") SELECT \"r\".\"r\".\"path_id\" AS \"path_id\", \"r\".\"r\".\"length\" AS \"length\", "
	       "\"m\".\"keys\"[\"r\".\"r\".\"src\"] AS \"src\", \"m\".\"keys\"[\"r\".\"r\".\"dst\"] AS \"dst\", CASE WHEN "
	       "(\"r\".\"r\".\"nodes\" IS NOT NULL) THEN [\"m\".\"keys\"[\"_vk_x\"] FOR \"_vk_x\" IN "
	       "\"r\".\"r\".\"nodes\"] "
	       "END AS \"nodes\", \"r\".\"r\".\"labels\" AS \"labels\", \"r\".\"r\".\"group_num\" AS \"group_num\", "
	       "\"r\".\"r\".\"rank_num\" AS \"rank_num\", \"r\".\"r\".\"group_num\" AS \"group\", \"r\".\"r\".\"rank_num\" "
	       "AS \"rank\"" +
	       with("", ", \"m\".\"concepts\"[\"r\".\"r\".\"dst\"] AS \"_vk_dst_concept\"") +
	       " FROM \"_vk_r\" AS \"r\" CROSS JOIN \"_vk_m\" AS \"m\") AS " + s.sql_alias;
}

std::string table_key(const catalog::Concept &c) {
	return key_of_table(c);
}

std::vector<std::string> concept_and_descendants(const catalog::Catalog &catalog, const std::string &name) {
	return with_descendants(catalog, name);
}

} // namespace vesk::compile
