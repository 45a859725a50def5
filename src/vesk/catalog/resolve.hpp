#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "vesk/catalog/catalog.hpp"

namespace vesk::catalog {

// Where a member read through a concept lives: the concept's own registration, else the first
// ancestor (parents in order, depth first) that registers it; relationships before properties.
struct Member {
	enum class Kind { None, Property, Relationship };
	Kind kind = Kind::None;
	std::string owner;                      // the concept that registers it
	const Property *property = nullptr;     // Kind::Property
	const Relationship *relation = nullptr; // Kind::Relationship, with its storage parsed
	bool inherited = false;                 // found on an ancestor, not on the concept itself

	// The column a property is stored in (the member name when none is registered).
	std::string column() const;
};

Member resolve_member(const Catalog &catalog, std::string_view concept_name, std::string_view member);

// Registered concepts whose parent lists reach `concept_name`, each once, in byte order of their
// names; synthetic ones are left out since they hold no rows of their own.
std::vector<std::string> descendants(const Catalog &catalog, std::string_view concept_name);

// What a variable over `concept_name` reads: the concept, then each descendant with rows of its
// own (a table or a view), a table already read by an earlier one read once.
std::vector<std::string> read_branches(const Catalog &catalog, const std::string &concept_name);

// The registered key columns, or "id" when none are registered.
std::vector<std::string> key_columns(const Concept &entry);

// Several key columns without one named "id": the identity is their composite text.
bool composite_key(const Concept &entry);

} // namespace vesk::catalog
