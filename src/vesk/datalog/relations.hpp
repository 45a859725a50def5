#pragma once
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/catalog/catalog.hpp"

namespace vesk::datalog {

// A stored relation that rules write or read: the rows of a bridge table, one column of a concept's
// table (a property, or a link kept in a foreign-key column), or a concept's table of entities.
// Two members stored in one place are one relation, whatever concept reaches them.
struct Relation {
	enum class Kind { Bridge, Column, Entity };
	Kind kind = Kind::Bridge;
	std::string key;  // "T:<table>", "C:<table>.<column>" or "E:<table>"
	std::string path; // how messages name it: "<Concept>.<member>", as first met
	std::string table;
	// The columns of a row as the engine handles them, those that tell rows apart first: a bridge's
	// own columns; "k" (the entity's identity) and "v" for a column; key columns, then fields, for
	// entities.
	std::vector<std::string> columns;
	size_t key_count = 0;
	// Column and Entity: the table's key columns, and whether the identity is their composite text.
	std::vector<std::string> entity_keys;
	bool composite = false;
	std::string column; // Column: the stored column
	// How a body reads the relation as a bridge: a bridge's own mapping; a column's as a value
	// bridge (a property) or a link (a foreign-key column), with the linked concept.
	catalog::Mapping mapping;
	std::optional<std::string> target;
	bool single_valued() const {
		return key_count < columns.size();
	}
	// SQL of a stored row's identity, as "k" holds it, over `alias`.
	std::string identity_sql(const std::string &alias) const;
};

// Where member `member` read through concept `concept_name` is stored, or nullopt for a member the
// catalog does not know (the compiler then reads a physical column, which no rule writes).
// `middle` asks for a bridge's middle participant column.
std::optional<Relation> member_relation(const catalog::Catalog &catalog, const std::string &concept_name,
                                        const std::string &member, bool middle = false);
// The entities of `concept_name`, in its own table; nullopt without one.
std::optional<Relation> entity_relation(const catalog::Catalog &catalog, const std::string &concept_name);

// The relations of one program, in order of first mention; a relation met again is merged (a
// bridge's middle column once any writer needs it, an entity table's fields as writers name them).
class Relations {
public:
	size_t add(Relation relation);
	const std::vector<Relation> &all() const {
		return relations_;
	}
	const Relation &operator[](size_t i) const {
		return relations_[i];
	}
	std::optional<size_t> find(std::string_view key) const;
	size_t size() const {
		return relations_.size();
	}

private:
	std::vector<Relation> relations_;
	std::map<std::string, size_t, std::less<>> index_;
};

} // namespace vesk::datalog
