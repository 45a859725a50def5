#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vesk/catalog/mapping.hpp"

namespace vesk::catalog {

// A registration argument that may be NULL. NULL is kept as "absent", distinct from "".
using Text = std::optional<std::string>;
using Names = std::optional<std::vector<std::string>>;

struct Property {
	std::string member;
	Text column;           // absent or "" means the member name is the column
	bool required = false; // declared required: its column is NOT NULL
	bool operator==(const Property &) const = default;
};

struct Relationship {
	Text target;                    // "" for value bridges
	Text mapping;                   // as registered
	std::optional<Mapping> storage; // what the mapping says; absent with the mapping
	bool operator==(const Relationship &) const = default;
};

// Everything registered under one concept name. Properties, relationships and the synthetic mark
// may arrive before the concept itself (or without it), so they do not depend on `registered`.
struct Concept {
	bool registered = false;
	Text table;
	Names keys;
	Names parents;
	bool synthetic = false;
	std::vector<Property> properties;                          // in order of first registration
	std::map<std::string, size_t, std::less<>> property_index; // member -> position in `properties`
	std::map<std::string, Relationship, std::less<>> relationships;

	const Property *find_property(std::string_view member) const;
	bool operator==(const Concept &) const = default;
};

struct ForeignKey {
	std::string parent_table;
	std::string parent_column;
	std::optional<bool> child_not_null;
	// The parent column's type where the child's is another: a read of the child column in the
	// parent's place converts to it, so the key keeps the parent's type. Absent: the same type.
	Text read_as;
	bool operator==(const ForeignKey &) const = default;
};

// (table, column)
using ColumnRef = std::pair<std::string, std::string>;

// What a run of registrations replaced: every entry it touched, as it was before the first touch
// (absent: the entry did not exist). Restoring it puts those entries back.
struct UndoLog {
	std::map<std::string, std::optional<Concept>, std::less<>> concepts;
	std::map<std::string, std::optional<std::set<std::string>>, std::less<>> relationship_properties;
	std::map<std::string, std::optional<Text>, std::less<>> views;
	std::map<std::string, std::optional<Text>, std::less<>> constraints;
	std::map<ColumnRef, std::optional<ForeignKey>> foreign_keys;

	bool empty() const {
		return concepts.empty() && relationship_properties.empty() && views.empty() && constraints.empty() &&
		       foreign_keys.empty();
	}
};

// One version of a database's catalog. Ordered containers only: whatever reads it (the JSON view,
// a compile) sees the same order every time.
class Catalog {
public:
	// Throws EngineError for key or parent lists that would mis-split (an empty entry), a key
	// column named twice, and parents that lead back to the concept.
	void register_concept(const std::string &name, const Text &table, const Text &keys, const Text &parents);
	void mark_synthetic(const std::string &name);
	void register_property(const std::string &concept_name, const std::string &member, const Text &column,
	                       bool required = false);
	// Throws EngineError, quoting the mapping, when it does not read as one of the storage forms.
	void register_relationship(const std::string &source, const std::string &member, const Text &target,
	                           const Text &mapping);
	void register_relationship_property(const std::string &relationship, const std::string &word);
	void register_view(const std::string &name, const Text &sql);
	void register_constraint(const std::string &name, const Text &sql);
	// Throws EngineError for a `read_as` that is not a type name.
	void register_foreign_key(const ColumnRef &child, const ColumnRef &parent, std::optional<bool> child_not_null,
	                          const Text &read_as = std::nullopt);
	// Drops everything but the foreign keys, which describe the data rather than the model.
	void clear();

	// While set, every change first records the entry it touches in `log`.
	void record_into(UndoLog *log) {
		log_ = log;
	}
	// Puts back what `log` recorded (recording that too, when recording).
	void restore(const UndoLog &log);
	// Whether an entry `log` recorded differs from what it was.
	bool differs_from(const UndoLog &log) const;

	const Concept *find_concept(std::string_view name) const;
	const std::map<std::string, Concept, std::less<>> &concepts() const {
		return concepts_;
	}
	const std::map<std::string, std::set<std::string>, std::less<>> &relationship_properties() const {
		return relationship_properties_;
	}
	const std::map<std::string, Text, std::less<>> &views() const {
		return views_;
	}
	const std::map<std::string, Text, std::less<>> &constraints() const {
		return constraints_;
	}
	const std::map<ColumnRef, ForeignKey> &foreign_keys() const {
		return foreign_keys_;
	}

	bool operator==(const Catalog &other) const {
		return concepts_ == other.concepts_ && relationship_properties_ == other.relationship_properties_ &&
		       views_ == other.views_ && constraints_ == other.constraints_ && foreign_keys_ == other.foreign_keys_;
	}

private:
	Concept &touch_concept(const std::string &name);
	std::set<std::string> &touch_relationship_properties(const std::string &relationship);
	Text &touch_view(const std::string &name);
	Text &touch_constraint(const std::string &name);
	ForeignKey &touch_foreign_key(const ColumnRef &child);
	void refuse_parent_cycle(const std::string &name, const std::vector<std::string> &parents) const;

	UndoLog *log_ = nullptr;
	std::map<std::string, Concept, std::less<>> concepts_;
	std::map<std::string, std::set<std::string>, std::less<>> relationship_properties_;
	std::map<std::string, Text, std::less<>> views_;
	std::map<std::string, Text, std::less<>> constraints_;
	std::map<ColumnRef, ForeignKey> foreign_keys_;
};

// Splits a comma-joined name list; "" is the empty list. Throws EngineError naming `what` when an
// entry is empty, since that can only come from a name that itself held a comma.
std::vector<std::string> split_names(std::string_view text, std::string_view what);
// The one writer of those lists: `names` joined by ",", which split_names reads back as `names`.
// Throws EngineError naming `what` for a name that would read as another list (an empty one,
// or one holding a comma).
std::string join_names(const std::vector<std::string> &names, std::string_view what);

// The caller's SQL judged the foreign key on the current data; refuse unless it found no orphans.
void require_no_orphans(const ColumnRef &child, const ColumnRef &parent, std::optional<int64_t> orphan_count);

} // namespace vesk::catalog
