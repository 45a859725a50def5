// What a rule reads: every member, link, navigation and identity its body and its heads' values
// name, through the concept each was reached by, and whether a negation or an aggregate reads it.
#include "vesk/catalog/resolve.hpp"
#include "vesk/compile/block.hpp"
#include "vesk/datalog/rule.hpp"
#include "vesk/nodetext/kinds.hpp"

#include "vesk/datalog/text.hpp"

#include <algorithm>

namespace vesk::datalog {

namespace {

using catalog::Mapping;
using nodetext::Kind;
using nodetext::Node;

// Matches count(x) compared with the literal 0 under whatever operator; the caller looks at the
// operator itself, since = 0 and != 0 mean opposite things.
bool is_count_of_zero(const Node &n) {
	return n.is(Kind::OPERATION) && n.children.size() == 2 && n.children[0].is(Kind::FUNCTION_CALL) &&
	       lower(n.children[0].name.text) == "count" && n.children[1].is(Kind::CONSTANT) &&
	       n.children[1].value.text == "0";
}

// The library's "has no such value": A != B or A is absent.
bool null_aware_negation(const Node &n) {
	return n.is(Kind::DISJUNCTION) && n.children.size() == 2 && n.children[0].is(Kind::OPERATION) &&
	       n.children[0].name.text == "!=" && n.children[1].is(Kind::FUNCTION_CALL) && n.children[1].name.text == "NOT";
}

using Aliases = std::map<std::string, std::string>; // alias -> concept

// Walks a rule's tree and gathers its reads. Sources fill the alias map that later expressions are
// looked up in, and the ReadKind is handed down, so a query below a negation is read as negated
// throughout.
class Walker {
public:
	explicit Walker(const catalog::Catalog &catalog) : catalog_(catalog) {
	}

	// A QUERY or SET_OPERATION with sources of its own; a rule body's projections are its heads'.
	void query(const Node &q, ReadKind kind, bool projections, Aliases *keep = nullptr) {
		if (q.is(Kind::SET_OPERATION)) {
			for (const auto &m : q.children) {
				if (m.is(Kind::QUERY) || m.is(Kind::SET_OPERATION)) {
					query(m, kind, true);
				}
			}
			return;
		}
		Aliases aliases;
		const Node *from = section(q, Kind::FROM_CONCEPTS);
		// Sources go first: the sections below, and navigations in later sources, are resolved
		// through the aliases entered here.
		for (size_t i = 0; from && i < from->children.size(); ++i) {
			source(from->children[i], aliases, kind);
		}
		for (Kind k : {Kind::FILTERS, Kind::GROUP_BY, Kind::OPTIONS}) {
			if (const Node *s = section(q, k)) {
				for (const auto &c : s->children) {
					expr(c, aliases, kind);
				}
			}
		}
		if (const Node *p = section(q, Kind::PROJECTIONS); p && projections) {
			for (const auto &c : p->children) {
				expr(c, aliases, kind);
			}
		}
		if (keep) {
			*keep = std::move(aliases);
		}
	}

	void expr(const Node &n, const Aliases &aliases, ReadKind kind) {
		if (n.is(Kind::QUERY) || n.is(Kind::SET_OPERATION)) {
			query(n, kind, true);
			return;
		}
		if (n.is(Kind::COLUMN)) {
			member_read(n, aliases, kind);
			for (const auto &c : n.children) {
				expr(c, aliases, kind);
			}
			return;
		}
		if (n.is(Kind::RELATIONSHIP_CALL) || n.is(Kind::NARY_CALL)) {
			// A call ending in OPTIONS is an algorithm and not a member reached through the alias,
			// so just its arguments are walked.
			bool algorithm = !n.children.empty() && n.children.back().is(Kind::OPTIONS);
			if (!algorithm) {
				read_through(aliases, n.value.text, n.name.text, kind);
			}
			for (const auto &c : n.children) {
				if (!c.is(Kind::CONSTANT) && !c.is(Kind::OPTIONS)) {
					expr(c, aliases, kind);
				}
			}
			return;
		}
		if (n.is(Kind::ENTITY_CREATION)) {
			entity(n, kind);
			for (const auto &f : n.children) {
				for (const auto &c : f.children) {
					expr(c, aliases, kind);
				}
			}
			return;
		}
		// Negation wins over aggregation and is not undone further down: an aggregate inside NOT
		// stays Negated, because Aggregate is given only where the kind is still Plain. A count
		// compared with 0 is a negation unless the operator is !=, which is handled separately
		// below.
		ReadKind inner = kind;
		if ((n.is(Kind::FUNCTION_CALL) && n.name.text == "NOT") || null_aware_negation(n) ||
		    (is_count_of_zero(n) && n.name.text != "!=") || many_valued_inequality(n, aliases)) {
			inner = ReadKind::Negated;
		} else if (n.is(Kind::FUNCTION_CALL) && compile::Block::is_aggregate_name(lower(n.name.text)) &&
		           kind == ReadKind::Plain) {
			inner = ReadKind::Aggregate;
		}
		if (is_count_of_zero(n) && n.name.text == "!=") {
			// A count compared with zero tests existence: the rows it counts, not an aggregate of them.
			for (const auto &c : n.children[0].children) {
				expr(c, aliases, kind);
			}
			return;
		}
		for (const auto &c : n.children) {
			expr(c, aliases, inner);
		}
	}

	// A head's reads: the values it writes, the members it indexes, against the body's aliases.
	void head(const Node &h, const Aliases &aliases) {
		// The first child is what the head writes, so that member is not itself a read; its
		// children are, and so are the values in the remaining children.
		if (h.is(Kind::OPERATION) && !h.children.empty()) {
			for (const auto &c : h.children[0].children) {
				expr(c, aliases, ReadKind::Plain);
			}
			for (size_t i = 1; i < h.children.size(); ++i) {
				expr(h.children[i], aliases, ReadKind::Plain);
			}
		} else if (h.is(Kind::ENTITY_CREATION)) {
			for (const auto &f : h.children) {
				for (const auto &c : f.children) {
					expr(c, aliases, ReadKind::Plain);
				}
			}
		} else {
			for (const auto &c : h.children) {
				if (!c.is(Kind::CONSTANT)) {
					expr(c, aliases, ReadKind::Plain);
				}
			}
		}
	}

	std::vector<Read> reads;

private:
	static const Node *section(const Node &q, Kind k) {
		for (const auto &c : q.children) {
			if (c.is(k)) {
				return &c;
			}
		}
		return nullptr;
	}

	// A path read both plainly and under a negation gives two entries, one per kind; a repeat with
	// the same kind is dropped. Entries stay in the order they were first met.
	void add(std::string path, std::vector<std::string> storage, ReadKind kind) {
		auto same = [&](const Read &r) { return r.path == path && r.kind == kind; };
		if (std::find_if(reads.begin(), reads.end(), same) == reads.end()) {
			reads.push_back(Read{std::move(path), std::move(storage), kind});
		}
	}

	// Using a source or an entity depends on which of its rows exist. That is recorded as a read
	// of the first key column, such as Person.id for a concept keyed by id. The concept must be
	// known, as both callers check, because the lookup result is dereferenced.
	void identity(const std::string &concept_name, ReadKind kind) {
		std::vector<std::string> keys;
		for (const auto &b : catalog::read_branches(catalog_, concept_name)) {
			if (auto e = entity_relation(catalog_, b)) {
				keys.push_back(e->key);
			}
		}
		const auto *c = catalog_.find_concept(concept_name);
		add(concept_name + "." + catalog::key_columns(*c)[0], std::move(keys), kind);
	}

	// An alias missing from the map adds nothing; that is how members of the sources that source()
	// passes over stay out of the reads.
	void read_through(const Aliases &aliases, const std::string &alias, const std::string &member, ReadKind kind) {
		auto it = aliases.find(alias);
		if (it != aliases.end()) {
			add(it->second + "." + member, storage_keys(catalog_, it->second, member), kind);
		}
	}

	void source(const Node &entry, Aliases &aliases, ReadKind kind) {
		const auto *c = catalog_.find_concept(entry.value.text);
		if (!entry.is(Kind::CONCEPT_SOURCE) || !c || !c->registered || c->synthetic) {
			return;
		}
		aliases[entry.name.text] = entry.value.text;
		identity(entry.value.text, kind);
		for (const auto &child : entry.children) {
			const Node *nav = &child;
			if (child.is(Kind::ALIAS) && child.children.size() == 1) {
				nav = &child.children[0];
			}
			if (nav->is(Kind::COLUMN)) {
				read_through(aliases, nav->value.text, nav->name.text, kind);
			} else if (nav->is(Kind::OPTIONS) && nav->name.text != nodetext::kRpqMarkerName &&
			           nav->children.size() >= 2) {
				// A walk follows its relationship from its start concept.
				const auto &start = nav->children[1].value.text;
				if (catalog_.find_concept(start)) {
					add(start + "." + nav->name.text, storage_keys(catalog_, start, nav->name.text), kind);
				}
			}
		}
	}

	void member_read(const Node &n, const Aliases &aliases, ReadKind kind) {
		const auto &value = n.value.text;
		// A declared alias wins even when it looks like a bridge alias. For jt_p U+0001 knows
		// U+0001 q the read is knows through p's concept; the node's own column name plays no
		// part.
		if (!aliases.count(value) && value.rfind("jt_", 0) == 0 && value.find('\x01') != std::string::npos) {
			// A link's bridge alias, jt_<source> U+0001 <relationship> U+0001 <target>: its row is read.
			auto first = value.find('\x01');
			auto second = value.find('\x01', first + 1);
			if (second != std::string::npos) {
				read_through(aliases, value.substr(3, first - 3), value.substr(first + 1, second - first - 1), kind);
			}
			return;
		}
		read_through(aliases, value, n.name.text, kind);
	}

	// No alias is involved here: paths are built from the concept's own name, as in Person.name
	// for a field called name.
	void entity(const Node &n, ReadKind kind) {
		const auto *c = catalog_.find_concept(n.name.text);
		if (!c || !c->registered) {
			return;
		}
		identity(n.name.text, kind);
		for (const auto &f : n.children) {
			add(n.name.text + "." + f.name.text, storage_keys(catalog_, n.name.text, f.name.text), kind);
		}
	}

	// Unequal to a member kept in a bridge: no such row, a negation.
	bool many_valued_inequality(const Node &n, const Aliases &aliases) const {
		// The test needs a column on the left. With a foreign key the row holds one target, so !=
		// stays an ordinary comparison; other storage can hold several rows per entity, and !=
		// then asks that none of them match.
		if (!n.is(Kind::OPERATION) || n.name.text != "!=" || n.children.empty() || !n.children[0].is(Kind::COLUMN)) {
			return false;
		}
		auto it = aliases.find(n.children[0].value.text);
		if (it == aliases.end()) {
			return false;
		}
		auto m = catalog::resolve_member(catalog_, it->second, n.children[0].name.text);
		return m.kind == catalog::Member::Kind::Relationship && m.relation->storage &&
		       m.relation->storage->kind != Mapping::Kind::FK;
	}

	const catalog::Catalog &catalog_;
};

} // namespace

// Gives one key per branch that has the member, without repeats, since branches can share storage;
// the result is empty when no branch has it. StratumReads uses the same keys to decide whether a
// read touches its component.
std::vector<std::string> storage_keys(const catalog::Catalog &catalog, const std::string &concept_name,
                                      const std::string &member) {
	std::vector<std::string> keys;
	for (const auto &b : catalog::read_branches(catalog, concept_name)) {
		if (auto r = member_relation(catalog, b, member)) {
			if (std::find(keys.begin(), keys.end(), r->key) == keys.end()) {
				keys.push_back(r->key);
			}
		}
	}
	return keys;
}

std::vector<Read> rule_reads(const catalog::Catalog &catalog, const RuleText &text) {
	Walker w(catalog);
	Aliases aliases;
	// Projections are left out here because they are the heads' values, which head() reads as
	// Plain next. It looks them up in the alias map this call fills, so the body has to go first.
	w.query(text.body, ReadKind::Plain, false, &aliases);
	for (const auto &h : text.heads) {
		w.head(h, aliases);
	}
	return std::move(w.reads);
}

} // namespace vesk::datalog
