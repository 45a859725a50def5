// While a component recurses, its own relations are read from the recursion's working rows, not
// from storage. Each read of one in a rule's binding query (a member, a link, a navigation, a
// link's bridge alias) gets a member of its own, registered on every concept its variable ranges
// over, in a copy of the catalog: as a bridge over a named relation of the same statement.
#include "vesk/catalog/mapping.hpp"
#include "vesk/catalog/resolve.hpp"
#include "vesk/common/sql_text.hpp"
#include "vesk/datalog/script_parts.hpp"
#include "vesk/nodetext/kinds.hpp"

#include "vesk/datalog/text.hpp"

#include <algorithm>
#include <deque>
#include <set>

namespace vesk::datalog {

namespace {

using nodetext::Kind;
using nodetext::Node;

// Read number 7 is named __vesk_o7d in its delta variant and __vesk_o7a in the other.
std::string reader_name(size_t number, bool delta) {
	return "__vesk_o" + std::to_string(number) + (delta ? "d" : "a");
}

// An address is the child index to take at each level: {2, 0} is the first child of the third
// child, and an empty one is the root. It must fit the tree's shape; term meets this by copying
// the query that collect walked.
Node *at(Node &root, const std::vector<size_t> &address) {
	Node *n = &root;
	for (size_t i : address) {
		n = &n->children[i];
	}
	return n;
}

} // namespace

// Looks at the query's direct FROM_CONCEPTS children and not into embedded queries, which get a
// map of their own in collect. A repeated alias keeps its last concept.
Aliases aliases_of(const Node &query) {
	Aliases out;
	for (const auto &c : query.children) {
		if (!c.is(Kind::FROM_CONCEPTS)) {
			continue;
		}
		for (const auto &e : c.children) {
			if (e.is(Kind::CONCEPT_SOURCE)) {
				out[e.name.text] = e.value.text;
			}
		}
	}
	return out;
}

// Splits jt_p U+0001 knows U+0001 q into p and knows; the target part is dropped. Without the
// prefix or either separator the alias is an ordinary one and the result is empty.
std::optional<std::pair<std::string, std::string>> bridge_alias(const std::string &alias) {
	auto first = alias.find('\x01');
	if (alias.rfind("jt_", 0) != 0 || first == std::string::npos) {
		return std::nullopt;
	}
	auto second = alias.find('\x01', first + 1);
	if (second == std::string::npos) {
		return std::nullopt;
	}
	return std::pair(alias.substr(3, first - 3), alias.substr(first + 1, second - first - 1));
}

std::string StratumReads::relation_name(size_t j, char which) {
	return "__vesk_" + std::string(1, which) + std::to_string(j + 1);
}

// The component's named relations take the first places in ctes_, and those for outside columns
// are appended while the rules are walked. When keyed is false there is no 'a' relation, and
// register_reader points both variants of a reader at the 'd' one.
StratumReads::StratumReads(const Program &p, const Stratum &s, bool keyed, const std::string &work)
    : program_(p), stratum_(s), keyed_(keyed), catalog_(p.catalog) {
	for (size_t j = 0; j < s.relations.size(); ++j) {
		const Relation &r = p.relations[s.relations[j]];
		std::string cols;
		// The working table's block names are turned back into the relation's own: for the second
		// relation (j = 1), c2_0 is selected under the name of its first column.
		for (size_t c = 0; c < r.columns.size(); ++c) {
			cols += (c ? ", " : "") + quote_identifier("c" + std::to_string(j + 1) + "_" + std::to_string(c)) + " AS " +
			        quote_identifier(r.columns[c]);
		}
		auto select = [&](const std::string &from) {
			std::string rows = "SELECT " + cols + " FROM " + from;
			if (!tagged_rows(s)) {
				return rows; // no other relation's rows, and markers only once the run has stopped
			}
			return rows + " WHERE (" + quote_identifier("t") + " = " + std::to_string(j + 1) + ")";
		};
		ctes_.emplace_back(relation_name(j, 'd'), select(quote_identifier(work)));
		if (keyed) {
			ctes_.emplace_back(relation_name(j, 'a'), select("recurring." + quote_identifier(work)));
		}
	}
	for (size_t ri : s.rules) {
		collect(ri, p.rules[ri].query);
	}
}

size_t StratumReads::occurrences(size_t rule) const {
	auto it = occurrences_.find(rule);
	return it == occurrences_.end() ? 0 : it->second.size();
}

// Finds the rule's reads of this component and registers readers for each. The position of a read
// in found is its position in the delta vector given to term, so the two must agree on the order
// of this walk.
void StratumReads::collect(size_t rule, const Node &query) {
	auto &found = occurrences_[rule];
	auto reads_stratum = [&](const std::string &concept_name, const std::string &member) {
		for (const auto &key : storage_keys(program_.catalog, concept_name, member)) {
			auto r = program_.relations.find(key);
			if (r && std::find(stratum_.relations.begin(), stratum_.relations.end(), *r) != stratum_.relations.end()) {
				return true;
			}
		}
		return false;
	};
	// Depth first, each QUERY with its own sources (embedded queries are not correlated).
	struct Frame {
		const Node *node;
		std::vector<size_t> address;
		const Aliases *aliases;
	};
	std::deque<Aliases> scopes; // stays where it is while more are added
	std::vector<Frame> stack{{&query, {}, nullptr}};
	while (!stack.empty()) {
		Frame f = std::move(stack.back());
		stack.pop_back();
		const Node &n = *f.node;
		const Aliases *aliases = f.aliases;
		if (n.is(Kind::QUERY)) {
			scopes.push_back(aliases_of(n));
			aliases = &scopes.back();
		}
		auto add = [&](const std::string &alias, const std::string &member, Occurrence::Field field) {
			if (!aliases) {
				return;
			}
			auto it = aliases->find(alias);
			if (it == aliases->end() || !reads_stratum(it->second, member)) {
				return;
			}
			// next_ runs on across the stratum's rules, so two rules never share a reader name in
			// the catalog copy.
			Occurrence o{f.address, field, next_++};
			register_reader(o.number, it->second, member);
			found.push_back(std::move(o));
		};
		if (n.is(Kind::COLUMN)) {
			const auto &v = n.value.text;
			auto bridge = bridge_alias(v);
			if (aliases && !aliases->count(v) && bridge) {
				add(bridge->first, bridge->second, Occurrence::Field::BridgeAlias);
			} else {
				add(v, n.name.text, Occurrence::Field::Name);
			}
		} else if ((n.is(Kind::RELATIONSHIP_CALL) || n.is(Kind::NARY_CALL)) &&
		           !(!n.children.empty() && n.children.back().is(Kind::OPTIONS))) {
			add(n.value.text, n.name.text, Occurrence::Field::Name);
		}
		for (size_t i = n.children.size(); i-- > 0;) {
			auto address = f.address;
			address.push_back(i);
			stack.push_back({&n.children[i], std::move(address), aliases});
		}
	}
}

// A stored column is named once and shared by later reads with the same key. The number comes from
// the length of ctes_: two keyed relations make four entries, so the first name given here is
// __vesk_s5.
std::string StratumReads::storage_relation(const Relation &r) {
	// A column of a concept outside the component, read as a value bridge over its stored values.
	auto known = storage_names_.find(r.key);
	if (known != storage_names_.end()) {
		return known->second;
	}
	auto name = "__vesk_s" + std::to_string(ctes_.size() + 1);
	storage_names_.emplace(r.key, name);
	auto s = quote_identifier("__vesk_s");
	// A NULL in the column means the entity has no value, and a bridge expresses that by having no
	// row.
	ctes_.emplace_back(name, "SELECT " + r.identity_sql(s) + " AS \"k\", " + s + "." + quote_identifier(r.column) +
	                             " AS \"v\" FROM " + quote_identifier(r.table) + " AS " + s + " WHERE (" + s + "." +
	                             quote_identifier(r.column) + " IS NOT NULL)");
	return name;
}

// A concept may be read through several branches, each with its own mapping, so the same reader
// name is registered on each branch that has the member. Both variants are registered up front
// because term chooses between them later.
void StratumReads::register_reader(size_t number, const std::string &concept_name, const std::string &member) {
	for (const auto &branch : catalog::read_branches(program_.catalog, concept_name)) {
		auto r = member_relation(program_.catalog, branch, member);
		if (!r) {
			continue;
		}
		if (auto known = program_.relations.find(r->key)) {
			r = program_.relations[*known];
		}
		// A relation the program does not know gets the largest size_t, which matches no index in
		// the stratum, so it is treated as outside the component.
		auto local = std::find(stratum_.relations.begin(), stratum_.relations.end(),
		                       program_.relations.find(r->key).value_or(static_cast<size_t>(-1)));
		for (bool delta : {true, false}) {
			catalog::Mapping m = r->mapping;
			if (local != stratum_.relations.end()) {
				auto j = static_cast<size_t>(local - stratum_.relations.begin());
				m.table = relation_name(j, delta || !keyed_ ? 'd' : 'a');
				// Its rows are stored rows or ends of the entities its writers read: its foreign keys
				// hold for them.
				for (const auto &end : {m.source_key, m.target_key}) {
					auto fk = program_.catalog.foreign_keys().find({r->mapping.table, end});
					if (m.kind == catalog::Mapping::Kind::JT && fk != program_.catalog.foreign_keys().end()) {
						catalog_.register_foreign_key({m.table, end},
						                              {fk->second.parent_table, fk->second.parent_column},
						                              fk->second.child_not_null);
					}
				}
			} else if (r->kind == Relation::Kind::Column) {
				m.table = storage_relation(*r);
			}
			read_tables_[{number, delta}].insert(m.table);
			bool value_bridge = m.kind == catalog::Mapping::Kind::JV;
			catalog_.register_relationship(branch, reader_name(number, delta),
			                               value_bridge ? std::string() : r->target.value_or(std::string()),
			                               catalog::format_mapping(m));
		}
	}
}

// Copies the rule's query and redirects its reads of the component to their readers; delta needs
// one entry per occurrence. In a keyed run with two reads, {true, false} takes the first from the
// last iteration's rows and the second from all rows so far.
Node StratumReads::term(size_t rule, const std::vector<bool> &delta) const {
	Node q = program_.rules[rule].query;
	std::set<std::string> read; // the named relations the term reads
	auto it = occurrences_.find(rule);
	if (it != occurrences_.end()) {
		for (size_t k = 0; k < it->second.size(); ++k) {
			const auto &o = it->second[k];
			auto tables = read_tables_.find({o.number, delta[k]});
			if (tables != read_tables_.end()) {
				read.insert(tables->second.begin(), tables->second.end());
			}
			Node *n = at(q, o.address);
			auto name = reader_name(o.number, delta[k]);
			if (o.field == Occurrence::Field::Name) {
				n->name.text = name;
				n->name.plain = false;
			} else {
				auto &v = n->value.text;
				auto first = v.find('\x01');
				auto second = v.find('\x01', first + 1);
				// The part between the separators is swapped and both ends stay: jt_p U+0001 knows
				// U+0001 q becomes jt_p U+0001 __vesk_o3d U+0001 q. collect records this kind of
				// read only for aliases with both separators, so both searches above succeed.
				v = v.substr(0, first + 1) + name + v.substr(second);
			}
		}
	}
	// The named relations come first among the body's CTEs.
	for (auto &section : q.children) {
		if (section.is(Kind::CTES)) {
			std::vector<Node> entries;
			for (const auto &[name, sql] : ctes_) {
				if (read.count(name)) {
					entries.push_back(Node(Kind::CONSTANT, name, sql));
				}
			}
			entries.insert(entries.end(), section.children.begin(), section.children.end());
			section.children = std::move(entries);
			section.comma = true;
		}
	}
	return q;
}

} // namespace vesk::datalog
