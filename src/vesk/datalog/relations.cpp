/*
 * Turns catalog members and concepts into descriptions of where their rows are stored, then
 * collects these per program without duplicates. The builders derive a key from the storage place
 * alone, and Relations::add merges on that key, so members of different concepts can end at one
 * index. In each description the columns that identify a row come first and key_count marks where
 * they end; building and merging must both keep that split.
 */
#include "vesk/datalog/relations.hpp"

#include "vesk/catalog/resolve.hpp"
#include "vesk/common/sql_text.hpp"

#include <algorithm>

namespace vesk::datalog {

namespace {

using catalog::Mapping;

// Keys {"a", "b"} give true; {"a"} and {"id", "b"} give false.
bool composite_keys(const std::vector<std::string> &keys) {
	return keys.size() > 1 && std::find(keys.begin(), keys.end(), "id") == keys.end();
}

// A column of `holder`'s table, its rows told apart by the holder's identity.
std::optional<Relation> column_relation(const catalog::Catalog &catalog, const std::string &holder,
                                        const std::string &column) {
	const auto *c = catalog.find_concept(holder);
	if (!c || !c->table) {
		return std::nullopt;
	}
	Relation r;
	r.kind = Relation::Kind::Column;
	r.table = *c->table;
	r.column = column;
	r.key = "C:" + r.table + "." + column;
	r.columns = {"k", "v"};
	r.key_count = 1;
	r.entity_keys = catalog::key_columns(*c);
	r.composite = composite_keys(r.entity_keys);
	r.mapping.kind = Mapping::Kind::JV;
	r.mapping.source_key = "k";
	r.mapping.target_key = "v";
	return r;
}

} // namespace

std::string Relation::identity_sql(const std::string &alias) const {
	std::vector<std::string> parts;
	for (const auto &k : entity_keys) {
		parts.push_back(alias + "." + quote_identifier(k));
	}
	// Needs entity_keys filled: a bridge leaves them empty, and at(0) would throw
	// std::out_of_range.
	return composite ? composite_identity(parts) : parts.at(0);
}

std::optional<Relation> member_relation(const catalog::Catalog &catalog, const std::string &concept_name,
                                        const std::string &member, bool middle) {
	auto found = catalog::resolve_member(catalog, concept_name, member);
	std::optional<Relation> out;
	if (found.kind == catalog::Member::Kind::Property) {
		out = column_relation(catalog, found.owner, found.column());
	} else if (found.kind == catalog::Member::Kind::Relationship && found.relation->storage) {
		const Mapping &m = *found.relation->storage;
		const auto &target = found.relation->target;
		if (m.kind == Mapping::Kind::FK) {
			// The row's own identity is the link's source, so the k to v direction set by
			// column_relation already fits.
			out = column_relation(catalog, found.owner, m.column);
			if (out) {
				out->mapping.kind = Mapping::Kind::JT;
				out->target = target;
			}
		} else if (m.kind == Mapping::Kind::FKT) {
			// The column is on the target's table and holds the source's identity.
			if (!target || target->empty()) {
				return std::nullopt;
			}
			out = column_relation(catalog, *target, m.column);
			if (out) {
				out->mapping.kind = Mapping::Kind::JT;
				// Swapped because k is now the target's identity. The key stays
				// "C:<table>.<column>", so a foreign-key member declared from the other side
				// yields the same relation.
				out->mapping.source_key = "v";
				out->mapping.target_key = "k";
				out->target = target;
			}
		} else {
			Relation r;
			r.kind = Relation::Kind::Bridge;
			r.table = m.table;
			r.key = "T:" + m.table;
			r.mapping = m;
			r.target = target;
			r.columns = {m.source_key};
			if (m.kind == Mapping::Kind::JT) {
				r.columns.push_back(m.target_key);
				if (middle) {
					r.columns.push_back("field_1");
				}
			}
			r.columns.insert(r.columns.end(), m.index.begin(), m.index.end());
			if (m.kind == Mapping::Kind::JV && m.index.empty()) {
				r.columns.push_back(m.target_key);
			}
			// Whatever is appended after this line is a value, not part of the key. A JV bridge
			// with source s, index i and target v gets {s, i, v} and key_count 2, hence one value
			// per s and i; without an index, {s, v} are both keys and s may have many values.
			r.key_count = r.columns.size();
			if (m.kind == Mapping::Kind::JV && !m.index.empty()) {
				r.columns.push_back(m.target_key);
			} else if (m.kind == Mapping::Kind::JT && m.value_column) {
				r.columns.push_back(*m.value_column);
			}
			out = std::move(r);
		}
	}
	if (out) {
		out->path = concept_name + "." + member;
	}
	return out;
}

std::optional<Relation> entity_relation(const catalog::Catalog &catalog, const std::string &concept_name) {
	const auto *c = catalog.find_concept(concept_name);
	if (!c || !c->registered || c->synthetic || !c->table) {
		return std::nullopt;
	}
	Relation r;
	r.kind = Relation::Kind::Entity;
	r.table = *c->table;
	r.key = "E:" + r.table;
	r.entity_keys = catalog::key_columns(*c);
	r.composite = composite_keys(r.entity_keys);
	r.columns = r.entity_keys;
	r.key_count = r.columns.size();
	// Relies on the concept having at least one key column.
	r.path = concept_name + "." + r.entity_keys[0];
	return r;
}

// Returns the relation's index, which stays valid because entries are never removed or reordered.
// On a repeated key the first entry keeps its path, mapping and target.
size_t Relations::add(Relation relation) {
	auto it = index_.find(relation.key);
	if (it == index_.end()) {
		// Must precede the push_back: size() is still the new entry's index, and relation.key has
		// not been moved from yet.
		index_.emplace(relation.key, relations_.size());
		relations_.push_back(std::move(relation));
		return relations_.size() - 1;
	}
	Relation &known = relations_[it->second];
	if (known.kind == Relation::Kind::Bridge && known.mapping.kind == Mapping::Kind::JT) {
		bool middle = std::find(relation.columns.begin(), relation.columns.end(), "field_1") != relation.columns.end();
		// A JT bridge starts with its source and target, so position 2 exists or is the end.
		// Inserting there keeps field_1 among the keys: {s, t, val} with key_count 2 becomes {s,
		// t, field_1, val} with 3.
		auto at = known.columns.begin() + 2;
		if (middle && (at == known.columns.end() || *at != "field_1")) {
			known.columns.insert(at, "field_1");
			++known.key_count;
		}
	} else if (known.kind == Relation::Kind::Entity) {
		// Starts past the keys, which both entries share; new fields go at the end and key_count
		// stays put.
		for (size_t i = relation.key_count; i < relation.columns.size(); ++i) {
			if (std::find(known.columns.begin(), known.columns.end(), relation.columns[i]) == known.columns.end()) {
				known.columns.push_back(relation.columns[i]);
			}
		}
	}
	return it->second;
}

std::optional<size_t> Relations::find(std::string_view key) const {
	auto it = index_.find(key);
	if (it == index_.end()) {
		return std::nullopt;
	}
	return it->second;
}

} // namespace vesk::datalog
