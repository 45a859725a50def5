#pragma once
// What the expression layer asks of the schema built on it.
//
// Concepts, member declarations and the behaviour of member references live in language/schema/, which
// sits above this layer (its objects are nodes built on BaseExpression), so expr includes no
// schema header. The schema answers these questions through typed function pointers that its
// binder installs once, before any Python code can build a node; the path patterns, which sit
// between the two, ask the same questions. The readers accept the stand-ins tests build (classes
// of the schema modules' names, plain objects carrying the same attributes).
#include "kelvo/common/core/installed_hooks.hpp"
#include "kelvo/common/core/python.hpp"

#include <optional>

namespace kelvo {

// The name of a member's value type as the language checks read it: the `name` of a type, or the
// text the member was declared with (`is_text`).
struct ValueTypeName {
	nb::object name;
	bool is_text = false;
};

struct SchemaHooks {
	static constexpr const char *unbound = "the schema area is not bound: expression nodes cannot read concepts";

	// A Property or a Relationship (subclasses and the schema modules' stand-ins included).
	bool (*is_declaration)(nb::handle value) = nullptr;
	// A Relationship, likewise.
	bool (*is_relationship)(nb::handle value) = nullptr;
	// The declaration's own name; `fallback` when it has none.
	nb::object (*declaration_name)(nb::handle decl, nb::handle fallback) = nullptr;
	// The name of the member's target type; nullopt when it has none that has a name.
	std::optional<ValueTypeName> (*value_type_name)(nb::handle decl) = nullptr;
	// A concept's name (`_concept_name`); `fallback` when it has none.
	nb::object (*concept_name)(nb::handle cpt, nb::handle fallback) = nullptr;
	// A new list of the concept's direct parents; empty when it has none.
	nb::list (*concept_parents)(nb::handle cpt) = nullptr;
	// RelationshipCall's endpoint resolution: navigated members become concept references.
	nb::object (*resolve_navigated_endpoints)(nb::handle rel, nb::handle args) = nullptr;
	// A reference's alias: the text as a CallableString bound to the reference.
	nb::object (*callable_string)(nb::handle text, nb::handle ref) = nullptr;
	// An instance of the class kelvo_duckdb.concept holds now as Concept, or as ConceptReference (a
	// test's stand-in included); false while that module cannot be imported.
	bool (*is_concept_instance)(nb::handle value) = nullptr;
	bool (*is_concept_reference_instance)(nb::handle value) = nullptr;
	// A new reference over `cpt` named `alias`, made by the ConceptReference that module holds now.
	nb::object (*new_concept_reference)(nb::handle cpt, nb::handle alias) = nullptr;
};

// The hooks the schema's binder installed; RuntimeError before.
inline const SchemaHooks &schema_hooks() {
	return installed_hooks<SchemaHooks>();
}

} // namespace kelvo
