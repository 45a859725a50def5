/*
 * Turns a block's FROM entries into Source records and renders them as relations, columns, keys
 * and identity tests. build_sources takes the entries in order, each able to refer only to earlier
 * ones, and the other methods then address sources by index. Column reads go through column, which
 * touches the item behind the read and notes the name on a hierarchy. from_item builds a
 * hierarchy's UNION ALL from those notes, so it has to run after the expressions that read the
 * source are rendered.
 */
#include "vesk/common/sql_text.hpp"
#include "vesk/compile/block.hpp"
#include "vesk/compile/carried_sql.hpp"
#include "vesk/compile/literal.hpp"

#include <algorithm>
#include <set>

namespace vesk::compile {

namespace {

bool optional_mark(const Node &n) {
	return n.kind == nodetext::number(Kind::CONSTANT) && n.name.text == "optional" && n.value.text == "true";
}

// The table parts of a frame or table name: "main.t" reads "main"."t".
std::string relation_name(const std::string &name) {
	std::string out;
	size_t start = 0;
	while (true) {
		auto dot = name.find('.', start);
		// Each part is quoted by itself; quoting the whole name would make one identifier with a
		// dot in it.
		out += quote_identifier(name.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
		if (dot == std::string::npos) {
			return out;
		}
		out += ".";
		start = dot + 1;
	}
}

Item source_item(int scope, int source) {
	Item item;
	item.scope = scope;
	item.source = source;
	return item;
}

// Counts, per alias, its uses as the family of a solved-value read and its other uses.
void count_alias_uses(const Node &n, std::map<std::string, std::pair<int, int>> &uses) {
	if (n.is(Kind::QUERY) || n.is(Kind::SET_OPERATION)) {
		return; // its own compile unit
	}
	size_t first = 0;
	// The family operand is counted here and skipped in the loop below. The remaining children are
	// still walked, so the same alias inside an argument counts as another use.
	if (n.is(Kind::OPERATION) && n.name.text == "vesk_values" && !n.children.empty() &&
	    n.children[0].is(Kind::CONCEPT_SOURCE)) {
		++uses[n.children[0].name.text].first;
		first = 1;
	} else if (n.is(Kind::CONCEPT_SOURCE)) {
		++uses[n.name.text].second;
	} else if (n.is(Kind::COLUMN) || n.is(Kind::RELATIONSHIP_CALL) || n.is(Kind::NARY_CALL) ||
	           (n.is(Kind::CONSTANT) && n.name.text.empty())) {
		// An unnamed constant counts too: a text equal to an alias is enough to keep that entry as
		// a source.
		++uses[n.value.text].second;
	}
	for (size_t i = first; i < n.children.size(); ++i) {
		count_alias_uses(n.children[i], uses);
	}
}

} // namespace

// An entry the query names only as the family of solved-value reads is no source: the read goes to
// the family's solution table, and joining the family's own rows would repeat every row.
std::set<std::string> Block::solution_families_only() const {
	std::map<std::string, std::pair<int, int>> uses;
	for (const Node *section : {projections, filters, group_by, options}) {
		if (section) {
			count_alias_uses(*section, uses);
		}
	}
	// Only the children of an entry are walked, so its own alias is not a use of itself, while
	// navigation from it by another entry is.
	for (const auto &entry : from->children) {
		for (const auto &c : entry.children) {
			count_alias_uses(c, uses);
		}
	}
	std::set<std::string> out;
	for (const auto &[alias, n] : uses) {
		// A single other use keeps the entry: counts of (2, 0) drop it from the sources, (2, 1) do
		// not.
		if (n.first > 0 && n.second == 0) {
			out.insert(alias);
		}
	}
	return out;
}

// Children are read in a fixed order: a path, a walk cast or a navigation, then the optional mark.
// "at" counts those consumed, and a child left over is an error.
void Block::build_sources() {
	const std::set<std::string> families = solution_families_only();
	for (const auto &entry : from->children) {
		if (families.count(entry.name.text)) {
			continue;
		}
		if (entry.kind != nodetext::number(Kind::CONCEPT_SOURCE)) {
			fail(entry, "a FROM_CONCEPTS entry must be a CONCEPT_SOURCE node");
		}
		const auto &alias = entry.name.text;
		if (alias.rfind("_vk_", 0) == 0) {
			fail(entry, "alias prefix '_vk_' is reserved");
		}
		if (alias.empty()) {
			fail(entry, "a FROM entry needs an alias");
		}
		// A repeated identical entry is accepted and adds nothing. A different node under the same
		// alias is refused, because later lookups go by alias alone.
		if (int known = find_source(alias); known >= 0) {
			if (*sources[known].node == entry) {
				continue;
			}
			fail(entry, "alias '" + shown(alias) + "' names two different sources");
		}
		Source s;
		s.alias = alias;
		s.sql_alias = quote_identifier(alias);
		s.node = &entry;
		size_t at = 0;
		if (at < entry.children.size() && !optional_mark(entry.children[at])) {
			const Node &nav = entry.children[at];
			const Node *member = &nav;
			if (nav.kind == nodetext::number(Kind::ALIAS) && nav.children.size() == 1) {
				member = &nav.children[0];
			}
			if (nav.kind == nodetext::number(Kind::OPTIONS)) {
				check_path(nav);
				s.path = &nav;
				s.path_query = nav.name.text == nodetext::kRpqMarkerName;
				++at;
			}
			// A "node_id" read is a cast only when its owner is an earlier source with a walk
			// path. Otherwise "at" stays put and the same child is read as ordinary navigation
			// below.
			int walk = member->kind == nodetext::number(Kind::COLUMN) && member->name.text == "node_id" &&
			                   member->children.empty()
			               ? find_source(member->value.text)
			               : -1;
			if (walk >= 0 && sources[walk].path && !sources[walk].path_query) {
				s.cast_of = walk; // a walk-node cast: bound to the walk's node, not navigated
				++at;
			}
		}
		if (!s.path && s.cast_of < 0 && at < entry.children.size() && !optional_mark(entry.children[at])) {
			const Node &nav = entry.children[at];
			const Node *member = &nav;
			if (nav.kind == nodetext::number(Kind::ALIAS) && nav.children.size() == 1) {
				member = &nav.children[0];
			}
			if (member->kind != nodetext::number(Kind::COLUMN) || !member->children.empty()) {
				fail(nav, "unexpected child of a FROM entry");
			}
			// Only sources pushed so far can be found, and this entry is not among them yet, so
			// nav_from is lower than the entry's own index.
			int from_source = find_source(member->value.text);
			if (from_source < 0) {
				fail(*member,
				     "navigation from '" + shown(member->value.text) + "', which is not an earlier FROM entry");
			}
			s.nav_member = member->name.text;
			s.nav_from = from_source;
			s.nav_node = member;
			++at;
		}
		if (at < entry.children.size() && optional_mark(entry.children[at])) {
			s.optional = true;
			++at;
		}
		if (at != entry.children.size()) {
			fail(entry.children[at], "unexpected child of a FROM entry");
		}
		const auto &value = entry.value.text;
		const catalog::Concept *c = ctx.catalog.find_concept(value);
		if (value == "Primitive") {
			fail(entry, "a value variable cannot be a FROM entry");
		}
		// A path decides the kind first, then a registered concept. Any other value is accepted
		// only when it equals the alias, and is then read as a frame or table of that name.
		if (s.path) {
			s.kind = Source::Kind::Frame;
		} else if (c && c->registered) {
			s.kind = Source::Kind::Concept;
			s.concept_name = value;
			s.entry = c;
			s.synthetic = c->synthetic;
			auto view = ctx.catalog.views().find(value);
			// A concept can be listed among the views without SQL, hence the second test. With
			// neither view SQL nor a table there would be nothing to select from.
			if (view != ctx.catalog.views().end() && view->second) {
				s.view_sql = *view->second;
			}
			if (!c->table && !s.view_sql) {
				fail(entry, "concept '" + shown(value) + "' has no table");
			}
			s.branches = catalog::read_branches(ctx.catalog, value);
		} else if (alias == value) {
			s.kind = Source::Kind::Frame;
		} else {
			fail(entry, "unknown concept '" + shown(value) + "' (not registered)");
		}
		// Since sources come in order, the mark passes down a chain: if a is optional, b reached
		// from a and c reached from b become optional too.
		if (s.nav_from >= 0 && sources[s.nav_from].optional) {
			s.optional = true; // an inner join would cancel the optional mark it hangs from
		}
		// Both indexes are taken before the pushes, so the source and its item point at each
		// other.
		s.item = static_cast<int>(items.size());
		items.push_back(source_item(0, static_cast<int>(sources.size())));
		sources.push_back(std::move(s));
	}
}

// Compares aliases exactly, case included, and returns -1 when none matches; callers must test for
// that before indexing.
int Block::find_source(std::string_view alias) const {
	for (size_t i = 0; i < sources.size(); ++i) {
		if (sources[i].alias == alias) {
			return static_cast<int>(i);
		}
	}
	return -1;
}

// A value with the \x01 marker is a bridge only while no source carries that very alias.
bool Block::bridge_alias(std::string_view value) const {
	return value.find('\x01') != std::string_view::npos && find_source(value) < 0;
}

// Adds a frame under its own name, so from_item reads the relation called that. Unlike
// build_sources it also adds an occurrences entry, and it returns the index of the new source.
int Block::add_implicit(const Node &column, const std::string &name) {
	if (name.rfind("_vk_", 0) == 0) {
		fail(column, "alias prefix '_vk_' is reserved");
	}
	Source s;
	s.kind = Source::Kind::Frame;
	s.alias = name;
	s.sql_alias = quote_identifier(name);
	s.node = &column;
	s.implicit = true;
	s.item = static_cast<int>(items.size());
	items.push_back(source_item(0, static_cast<int>(sources.size())));
	sources.push_back(std::move(s));
	occurrences.emplace_back();
	return static_cast<int>(sources.size()) - 1;
}

int Block::add_engine_target(const std::string &concept_name, int scope, const Node &at) {
	const auto *c = ctx.catalog.find_concept(concept_name);
	if (!c || !c->registered) {
		fail(at, "unknown concept '" + shown(concept_name) + "' (not registered)");
	}
	Source s;
	s.kind = Source::Kind::Concept;
	s.concept_name = concept_name;
	s.entry = c;
	s.synthetic = c->synthetic;
	s.engine = true;
	s.alias = ctx.aliases.make('n');
	s.sql_alias = quote_identifier(s.alias);
	s.node = &at;
	s.scope = scope;
	// The concept itself must be branch 0, because from_item reads that branch under the listed
	// column names without mapping them. Descendants without a table are left out below.
	s.branches.push_back(concept_name);
	auto view = ctx.catalog.views().find(concept_name);
	if (view != ctx.catalog.views().end() && view->second) {
		s.view_sql = *view->second;
	}
	for (auto &d : catalog::descendants(ctx.catalog, concept_name)) {
		if (ctx.catalog.find_concept(d)->table) {
			s.branches.push_back(d);
		}
	}
	s.item = static_cast<int>(items.size());
	items.push_back(source_item(scope, static_cast<int>(sources.size())));
	sources.push_back(std::move(s));
	occurrences.emplace_back();
	return static_cast<int>(sources.size()) - 1;
}

// Only a hierarchy needs the note: its columns are visible outside the union only if the union
// lists them, while a plain relation exposes all its own.
void Block::note_read(int source, const std::string &column_name) {
	auto &s = sources[source];
	if (!s.hierarchy()) {
		return;
	}
	if (std::find(s.extra_reads.begin(), s.extra_reads.end(), column_name) == s.extra_reads.end()) {
		s.extra_reads.push_back(column_name);
	}
}

std::string Block::column(int source, const std::string &column_name) {
	if (const auto &[holder, held] = sources[source].stand_in;
	    holder >= 0 && column_name == catalog::key_columns(*sources[source].entry)[0]) {
		return read_in_place(column(holder, held), sources[holder].entry->table.value_or(""), held);
	}
	// Here ready-made SQL replaces the first key column, and the item it depends on, if there is
	// one, is touched instead of the source's own.
	if (const auto &s = sources[source];
	    s.held_by && !s.held_sql.empty() && column_name == catalog::key_columns(*s.entry)[0]) {
		if (s.held_item >= 0) {
			touch(s.held_item);
		}
		return s.held_sql;
	}
	touch(sources[source].item);
	note_read(source, column_name);
	// The library's text fix-up appends to every quoted "allowed_in" column; unquoted, it is left alone.
	if (column_name == "allowed_in") {
		return sources[source].sql_alias + ".allowed_in";
	}
	return sources[source].sql_alias + "." + quote_identifier(column_name);
}

// Lists the columns a hierarchy's union exposes: keys, properties, foreign keys, then noted reads,
// each once even if it serves in two roles. The order is shared by the branches, since UNION ALL
// matches columns by position.
std::vector<std::string> Block::union_columns(int source) {
	const auto &s = sources[source];
	std::vector<std::string> out;
	auto add = [&](const std::string &c) {
		if (std::find(out.begin(), out.end(), c) == out.end()) {
			out.push_back(c);
		}
	};
	for (const auto &k : catalog::key_columns(*s.entry)) {
		add(k);
	}
	for (const auto &p : s.entry->properties) {
		add(p.column && !p.column->empty() ? *p.column : p.member);
	}
	for (const auto &[member, rel] : s.entry->relationships) {
		if (rel.storage && rel.storage->kind == catalog::Mapping::Kind::FK) {
			add(rel.storage->column);
		}
	}
	for (const auto &c : s.extra_reads) {
		add(c);
	}
	return out;
}

namespace {

// A column of the hierarchy's concept in a descendant's terms: its own registration of the member
// that the column holds, else the same name.
std::string branch_column(const catalog::Concept &top, const catalog::Concept &branch, const std::string &col) {
	// The match goes from column to member and back: if the top concept keeps member "name" in
	// "nm" and the branch registers "name" in "title", then "nm" gives "title".
	for (const auto &p : top.properties) {
		if ((p.column && !p.column->empty() ? *p.column : p.member) == col) {
			if (const auto *own = branch.find_property(p.member)) {
				return own->column && !own->column->empty() ? *own->column : own->member;
			}
			return col;
		}
	}
	// Foreign keys follow the same route by relationship name, but only if the branch stores that
	// relationship as a foreign key too.
	for (const auto &[member, rel] : top.relationships) {
		if (rel.storage && rel.storage->kind == catalog::Mapping::Kind::FK && rel.storage->column == col) {
			auto own = branch.relationships.find(member);
			if (own != branch.relationships.end() && own->second.storage &&
			    own->second.storage->kind == catalog::Mapping::Kind::FK) {
				return own->second.storage->column;
			}
			return col;
		}
	}
	// A key or noted read that no property or foreign key of the top concept covers is expected
	// under the same name in the branch.
	return col;
}

} // namespace

std::string Block::from_item(int source) {
	auto &s = sources[source];
	if (numbered.count(source)) {
		// Rows without identity, numbered where a binding of an aggregate needs one.
		numbered.erase(source);
		// The source is taken out of numbered for this call, which would otherwise recurse without
		// end, and put back afterwards. The alias is then cut off and moved outside: "t" AS "x"
		// becomes (SELECT *, row_number() OVER () AS "_vk_row" FROM "t") AS "x".
		auto item = from_item(source);
		numbered.insert(source);
		return "(SELECT *, row_number() OVER () AS \"_vk_row\" FROM " + item.substr(0, item.rfind(" AS ")) + ") AS " +
		       s.sql_alias;
	}
	if (s.path) {
		return path_item(source);
	}
	if (s.kind == Source::Kind::Frame) {
		return relation_name(s.alias) + " AS " + s.sql_alias;
	}
	// View SQL takes precedence over a table. It is pasted only once check_carried_sql reports no
	// problem, and in parentheses so that it stands as a derived table; a parameter in it is
	// refused on the Direct road.
	auto relation = [&](const std::string &name, const catalog::Concept &c) -> std::string {
		auto view = ctx.catalog.views().find(name);
		if (view != ctx.catalog.views().end() && view->second) {
			CarriedSql carried;
			auto problem = check_carried_sql(*view->second, CarriedSql::Use::Statement, carried);
			if (!problem.empty()) {
				fail(*s.node, "embedded SQL for '" + shown(name) + "' " + problem);
			}
			if (carried.parameter && ctx.road == CompileRoad::Direct) {
				fail(*s.node,
				     "query parameter '" + shown(*carried.parameter) + "' needs a value: run the query with params");
			}
			return "(" + carried.sql + ")";
		}
		return quote_identifier(*c.table);
	};
	if (!s.hierarchy()) {
		return relation(s.concept_name, *s.entry) + " AS " + s.sql_alias;
	}
	auto cols = union_columns(source);
	std::string out = "(";
	for (size_t b = 0; b < s.branches.size(); ++b) {
		const auto &name = s.branches[b];
		const auto *c = ctx.catalog.find_concept(name);
		if (b) {
			out += " UNION ALL ";
		}
		// The literal marks each row with the concept of its branch; concept_name_sql reads it
		// back.
		out += "SELECT " + text_literal(name) + " AS \"_vk_concept\"";
		for (const auto &col : cols) {
			// A later branch selects its own column under the shared name, as in "title" AS "nm",
			// so readers outside see a single set of names.
			auto own = b == 0 ? col : branch_column(*s.entry, *c, col);
			out += ", " + quote_identifier(own);
			if (own != col) {
				out += " AS " + quote_identifier(col);
			}
		}
		out += " FROM " + relation(name, *c);
	}
	return out + ") AS " + s.sql_alias;
}

std::vector<std::string> Block::key_parts(int source, const Node &at) {
	const auto &s = sources[source];
	if (s.path) {
		return {column(source, "path_id")}; // a walk's or path query's rows are its paths
	}
	// Failing here instead of returning an empty list is what lets key use parts[0] unchecked.
	if (!s.has_identity()) {
		fail(at, "'" + shown(s.alias) + "' has no identity: key() of a " +
		             (s.kind == Source::Kind::Frame ? "data frame or table" : "query-backed concept") +
		             " is not defined");
	}
	std::vector<std::string> out;
	for (const auto &k : catalog::key_columns(*s.entry)) {
		out.push_back(column(source, k));
	}
	return out;
}

// A single key column is returned bare, with its own type; the parts of a composite key are
// combined into one value by composite_identity.
std::string Block::key(int source, const Node &at) {
	auto parts = key_parts(source, at);
	if (sources[source].path) {
		return parts[0];
	}
	return catalog::composite_key(*sources[source].entry) ? vesk::composite_identity(parts) : parts[0];
}

std::string Block::key_text(int source, const Node &at) {
	auto k = key(source, at);
	if (sources[source].path) {
		return "CAST(" + k + " AS VARCHAR)";
	}
	// A composite key is used as it is, since it counts as text already; a single column may have
	// another type and is cast.
	return catalog::composite_key(*sources[source].entry) ? k : "CAST(" + k + " AS VARCHAR)";
}

// In a hierarchy the name differs by row, so it is read from the union and touches the item. For
// other sources it is a constant, and no item is touched.
std::string Block::concept_name_sql(int source) {
	const auto &s = sources[source];
	if (s.hierarchy()) {
		touch(s.item);
		return s.sql_alias + ".\"_vk_concept\"";
	}
	return text_literal(s.concept_name);
}

// Rows of different branches may share a key value, so once either side is a hierarchy the concept
// names must match as well. Against a plain source the name is a literal, which limits the match
// to that one branch. With two plain sources the keys alone decide.
std::string Block::identity_equality(int a, int b, const Node &at) {
	std::string eq = "(" + key(a, at) + " = " + key(b, at) + ")";
	if (!sources[a].hierarchy() && !sources[b].hierarchy()) {
		return eq;
	}
	return "(" + eq + " AND (" + concept_name_sql(a) + " = " + concept_name_sql(b) + "))";
}

} // namespace vesk::compile
