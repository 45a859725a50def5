#pragma once
#include "kelvo/core/python.hpp"

#include <string>

namespace kelvo {

inline constexpr const char *kRelationshipModule = "kelvo_duckdb.relationship";

// A multi-valued member of a concept. One object serves the declaring concept and all of its
// subtypes; storage is kept per concept in `_concept_bridges` / `_primitive_bridges` (__dict__,
// absent until the first bridge is made), as are `column_name` and `_union_members`.
struct Relationship {
	nb::object model, fstring, mapped_to, custom_mapping, required, inverse, fk_on_source, name, source_concept_name,
	    target_concept_name, is_concept_to_concept, is_primitive_valued, value_type, value_column_name,
	    extra_primitive_roles, concepts_and_roles, is_union_typed, properties, target_type;

	template <class F>
	void for_each_ref(F &&f) {
		for (nb::object *o : {&model, &fstring, &mapped_to, &custom_mapping, &required, &inverse, &fk_on_source, &name,
		                      &source_concept_name, &target_concept_name, &is_concept_to_concept, &is_primitive_valued,
		                      &value_type, &value_column_name, &extra_primitive_roles, &concepts_and_roles,
		                      &is_union_typed, &properties, &target_type}) {
			f(*o);
		}
	}
};

// A bridge table a member is mapped onto. The qualification flags are three-valued: None means
// "derive from the model", and only resolve_bridge_qualification derives them, on a copy.
struct JoinTable {
	nb::object table_name, source_key, target_key, index_keys, source_qualified, target_qualified;

	template <class F>
	void for_each_ref(F &&f) {
		for (nb::object *o :
		     {&table_name, &source_key, &target_key, &index_keys, &source_qualified, &target_qualified}) {
			f(*o);
		}
	}
};

inline Relationship &rel_of(nb::handle self) {
	return nb::cast<Relationship &>(self);
}

// Neither None nor a value that tests false (an empty name, an empty store).
bool nonempty(nb::handle value);

bool is_relationship_object(nb::handle value);
bool is_join_table(nb::handle value);
nb::object new_join_table(nb::handle table, nb::handle source_key, nb::handle target_key, nb::handle source_qualified,
                          nb::handle target_qualified, nb::handle index_keys);

std::string text_of_value(nb::handle value);
std::string repr_of(nb::handle value);

// Refuses a name that would mis-split a text sent to the engine. `chars` are the characters the
// construct may not hold; `what` names the construct in the message.
void refuse_engine_separators(const std::string &what, nb::handle name, const char *chars);
inline constexpr const char *kNameSeparators = ",!#@";
inline constexpr const char *kTableSeparators = ":,!#@";

// Storage of one member for one concept (the three member kinds), and the per-concept stores.
nb::object relationship_sync_schema(nb::handle self, nb::handle source_concept);
// Names that would mis-split the texts sent to the engine, refused before anything is bound.
void check_declaration_names(nb::handle self, nb::handle source_concept, nb::handle name);
void relationship_sync_primitive_bridge(nb::handle self, nb::handle source_concept);
nb::object relationship_bridge_for(nb::handle self, nb::handle concept_name);
nb::object relationship_primitive_bridge_mapping(nb::handle self, nb::handle concept_name);
void relationship_propagate_to_descendants(nb::handle self, nb::handle source_concept);

// Module functions of the key formats, qualification and mapping strings.
nb::list concept_descendants(nb::handle cpt);
bool bridge_endpoint_is_qualified(nb::handle model, nb::handle declared_concept_name);
bool bridge_key_column_cannot_be_qualified(nb::handle model, nb::handle table_name, nb::handle key_column);
nb::object resolve_bridge_qualification(nb::handle model, nb::handle mapping, nb::handle source_concept_name,
                                        nb::handle target_concept_name);
std::string bridge_endpoint_key_sql(nb::handle expr_sql, nb::handle concept_name, nb::handle qualified);
nb::list build_bridge_index_columns(nb::handle declaration, nb::handle table_name, nb::handle mapping,
                                    nb::handle reserved);
bool realign_auto_named_bridge_key_types(nb::handle model, nb::handle table_name, nb::handle wanted,
                                         nb::handle concept_names, bool auto_named);
std::string jt_mapping_string(nb::handle mapping, nb::handle prefix, nb::handle value_col);

void bind_relationship_keys(nb::module_ &m);
void bind_relationships(nb::module_ &root);

} // namespace kelvo
