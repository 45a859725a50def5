#pragma once
// kelvo_duckdb.relationship: Relationship, the multi-valued member, JoinTable, its bridge
// mapping, and RelationshipName, the text type of a relationship's own name.
#include "kelvo/common/core/fields.hpp"
#include "kelvo/common/core/python.hpp"
#include "kelvo/common/state/declaration_serial.hpp"
#include "kelvo/common/state/read_only_run.hpp"
#include "kelvo/language/schema/kind.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvo {

inline constexpr const char *kRelationshipModule = "kelvo_duckdb.relationship";

// A multi-valued member of a concept. One object serves the declaring concept and all of its
// subtypes, so storage is kept per concept name in `concept_bridges` / `primitive_bridges`
// (dicts of JoinTable, absent until the first bridge is made). `name` keeps the Python object
// (a RelationshipName, which knows its relationship) and `name_text` mirrors it; only
// set_relationship_name writes either. `mapped_to`, `target_type`, `inverse` and `properties`
// are as for Property; `_union_members` lives in __dict__ (union-typed targets only).
struct Relationship {
	nb::object model;
	std::string fstring;
	nb::object mapped_to;
	bool custom_mapping = false;
	bool required = false;
	nb::object inverse;
	bool fk_on_source = false;
	nb::object name;
	std::optional<std::string> name_text;
	std::optional<std::string> source_concept_name, target_concept_name;
	bool is_concept_to_concept = true;
	bool is_primitive_valued = false;
	std::optional<std::string> value_type, value_column_name;
	std::vector<TypedRole> extra_primitive_roles;
	std::vector<ConceptRole> concepts_and_roles;
	bool is_union_typed = false;
	nb::object properties;
	nb::object target_type;
	// The flag or value column of a relationship without a target concept; absent on links.
	std::optional<std::string> column_name;
	nb::object concept_bridges, primitive_bridges;
	// `_algebraic_properties`: the algebraic property names declared on it (a set the standard
	// library's declarations make on first use); absent until then.
	nb::object algebraic_properties;
	bool propagating = false;
	// When it was declared (common/state/declaration_serial.hpp): a rollback forgets members declared inside.
	std::uint64_t declared_at = next_declaration_serial();
	// The read-only run that declared it (common/state/read_only_run.hpp), 0 for none: the run forgets it.
	std::uint64_t made_in_run = read_only_run();

	// The name as text; empty when it is None or empty.
	const std::string &name_or_empty() const {
		static const std::string none;
		return name_text ? *name_text : none;
	}
	bool named() const {
		return name_text && !name_text->empty();
	}

	template <class F>
	void for_each_ref(F &&f) {
		for (nb::object *o : {&model, &mapped_to, &inverse, &name, &properties, &target_type, &concept_bridges,
		                      &primitive_bridges, &algebraic_properties}) {
			f(*o);
		}
	}
};

// A bridge table a member is mapped onto. The qualification flags are three-valued: nullopt
// means "derive from the model", and only resolve_bridge_qualification derives them, on a copy
// that also records the flags as first stated (absent on a JoinTable made any other way).
struct JoinTable {
	std::string table_name, source_key, target_key;
	std::vector<std::string> index_keys;
	std::optional<bool> source_qualified, target_qualified;
	std::optional<std::pair<std::optional<bool>, std::optional<bool>>> stated_qualification;

	template <class F>
	void for_each_ref(F &&) {
	}
};

Relationship *as_relationship(nb::handle h);

// The declaration of a relationship whose object is already constructed in place: what a
// subclass's own initialiser runs, under the declaration's LibraryWork, after constructing its
// fields. The arguments are the constructor's.
void declare_constructed_relationship(Relationship *raw, nb::object model, nb::object fstring, nb::object mapped_to,
                                      nb::object required, nb::object inverse, nb::object short_name,
                                      nb::object fk_on_source);
JoinTable *as_join_table(nb::handle h);

inline Relationship &rel_of(nb::handle self) {
	return *as_relationship(self);
}

// The one writer of a relationship's name: a value of exactly str becomes a RelationshipName
// that knows the relationship, anything else is stored as it is; the text mirror follows.
void set_relationship_name(nb::handle self, nb::handle value);

nb::object new_join_table(std::string table, std::string source_key, std::string target_key,
                          std::optional<bool> source_qualified, std::optional<bool> target_qualified,
                          std::vector<std::string> index_keys);

// Neither None nor a value that tests false (an empty name, an empty store).
bool nonempty(nb::handle value);

std::string text_of_value(nb::handle value);
std::string repr_of(nb::handle value);
std::string repr_of_text(const std::string &text);

// Refuses a name that would mis-split a text sent to the engine. `chars` are the characters the
// construct may not hold; `what` names the construct in the message.
void refuse_engine_separators(const std::string &what, const std::optional<std::string> &name, const char *chars);
inline constexpr const char *kNameSeparators = ",!#@";
inline constexpr const char *kTableSeparators = ":,!#@";

// Storage of one member for one concept (the three member kinds), and the per-concept stores.
void relationship_sync_schema(nb::handle self, nb::handle source_concept);
// Names that would mis-split the texts sent to the engine, refused before anything is bound.
void check_declaration_names(Relationship &r, const std::string &concept_name, const std::string &name);
void relationship_sync_primitive_bridge(nb::handle self, nb::handle source_concept);
nb::object relationship_bridge_for(Relationship &r, nb::handle concept_name);
// The bridge table of a relationship between concepts that no mapping of its own names:
// "rel_<source>_<name>_<target>", the ends' tables in lower case.
std::string default_bridge_table(std::string_view source_table, std::string_view name, std::string_view target_table);
std::optional<std::string> relationship_primitive_bridge_mapping(Relationship &r, nb::handle concept_name);
void relationship_propagate_to_descendants(nb::handle self, nb::handle source_concept);

// What a member's storage is checked for before it is made (storage_checks.cpp); each refusal is
// a ValueError naming the member (`owner`) and whoever already has the table or column.
// The claims on automatically named bridge tables, table name to the member that made it (value
// bridges and concept bridges share the names' space).
nb::dict bridge_claims(nb::handle model);
// Claims the table for `self`; refused when another relationship's bridge has that name.
void claim_auto_named_bridge(nb::handle self, const std::string &owner, const std::string &table);
// Refused when the table is a concept's own, or exists without the bridge's key columns.
void check_bridge_table(nb::handle model, const std::string &owner, const std::string &table,
                        const std::vector<std::string> &key_columns);
// Refused when `column` is an identity column of `holder`, unless `member` is that key's own.
void check_foreign_key_column(nb::handle holder, nb::handle member, const std::string &owner,
                              const std::string &column);

// The concepts that extend `cpt`, directly or through other parents, in registry order.
nb::list concept_descendants(nb::handle cpt);

// A relationship whose settled foreign key sits on its target's table.
bool keeps_key_column_on_target(nb::handle member);

// Key formats of bridge ends: qualified ends store "<Concept>:<pk>".
bool bridge_endpoint_is_qualified(nb::handle model, const std::optional<std::string> &declared_concept_name);
bool bridge_key_column_cannot_be_qualified(nb::handle model, const std::string &table_name,
                                           const std::string &key_column);
// A copy of a JoinTable with its unstated flags derived from the model; the mapping itself when
// nothing is unstated or it is not a JoinTable.
nb::object resolve_bridge_qualification(nb::handle model, nb::handle mapping,
                                        const std::optional<std::string> &source_concept_name,
                                        const std::optional<std::string> &target_concept_name);
std::string bridge_endpoint_key_sql(nb::handle expr_sql, nb::handle concept_name, nb::handle qualified);

struct IndexColumn {
	std::string name, sql_type;
};
// The index columns of a bridge for the declaration's index roles, recorded on `mapping` when
// one is given; refuses a role named like a `reserved` column.
std::vector<IndexColumn> build_bridge_index_columns(const std::string &declaration_name,
                                                    const std::vector<TypedRole> &roles, const std::string &table_name,
                                                    JoinTable *mapping,
                                                    const std::vector<std::optional<std::string>> &reserved);
struct WantedKey {
	std::string column, sql_type;
	std::optional<std::string> concept_name;
};
bool realign_auto_named_bridge_key_types(nb::handle model, const std::string &table_name,
                                         const std::vector<WantedKey> &wanted, bool auto_named);

// The "JT"/"JV" mapping string of a bridge.
std::string jt_mapping_string(const JoinTable &mapping, const std::string &prefix = "JT",
                              const std::optional<std::string> &value_col = std::nullopt);

void bind_relationship_keys(nb::module_ &m);
void bind_relationships(nb::module_ &root);

} // namespace kelvo
