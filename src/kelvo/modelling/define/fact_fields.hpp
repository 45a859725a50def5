#pragma once
// What the writers of facts read of the facts, the values they carry and the declarations they
// name: typed fields of our objects, found by kind tag. Declarations a test stands in are read
// through language/schema/member_fields.hpp.
#include "kelvo/common/core/python.hpp"
#include "kelvo/language/data/wrappers.hpp"
#include "kelvo/language/expr/concept_reference.hpp"
#include "kelvo/language/expr/nodes.hpp"
#include "kelvo/language/expr/property_reference.hpp"
#include "kelvo/language/schema/concept.hpp"
#include "kelvo/language/schema/relationship.hpp"

#include <optional>
#include <string>

namespace kelvo {

// The concept behind `h` (a Concept); TypeError naming `what` for anything else.
Concept &concept_fields(nb::handle h, const char *what = "a concept");
// The concept a value stands for: a concept itself, a reference's, a pending entity's; invalid for
// anything else.
nb::object concept_behind(nb::handle value);
std::string concept_name_of(nb::handle concept_obj);
std::string table_of(nb::handle concept_obj);
// The concept's member of that name, or None.
nb::object concept_member(nb::handle concept_obj, nb::handle name);

// The non-empty `lookup_fields` of a reference made by a look-up (Concept.lookup, to_identity);
// invalid for anything else.
nb::object lookup_fields_of(nb::handle h);
// The first value of a look-up's fields; invalid when `h` is no look-up.
nb::object first_lookup_value(nb::handle h);

// The nodes the facts are made of; nullptr for anything else.
DataColumnReference *frame_column(nb::handle h);
PropertyReference *member_reference(nb::handle h);
PropertyReferenceCall *member_call(nb::handle h);
RelationshipCall *relationship_call(nb::handle h);
// The wrapper a column of a wrapped frame or table belongs to; invalid for anything else.
nb::object wrapper_of(nb::handle h);
bool is_table_wrapper(nb::handle wrapper);
// The frame of a wrapped data frame.
nb::object wrapper_frame(nb::handle wrapper);
bool is_series(nb::handle h);

// A member's column: its own `column_name` when it names one, else `fallback`.
std::string member_column(nb::handle member, nb::handle fallback);

// The bridge a member is mapped onto, and the one key column of a foreign-key mapping.
JoinTable *bridge_of(nb::handle mapping);
std::optional<std::string> key_column_of(nb::handle mapping);

// "model.define(<Concept>.new(...)) sets ": how a refusal of a creation's field begins.
std::string creation_prefix(nb::handle concept_obj);

// A value a writer is given that no column can hold (literal_sql_type has no type for it):
// TypeError naming `place` (the member it was given to) and the value's type. Objects of the
// library's own classes (nodes, pending entities, frame columns) pass: their writers read them.
void refuse_untyped_value(nb::handle value, const std::string &place);

} // namespace kelvo
