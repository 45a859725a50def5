/*
 * Reads facts about a member declaration, such as its target, name and index roles, in one way for
 * native objects and for Python objects that merely carry the same attributes. The readers try
 * as_property, then as_relationship, and take C++ fields directly when one matches; otherwise they
 * look the attribute up by name. On that last path a missing attribute becomes false, None, an
 * empty list or the caller's fallback. Nothing is cached, so each answer reflects the declaration
 * at the time of the call.
 */
#include "kelvo/schema/member_fields.hpp"

#include "kelvo/core/interp.hpp"
#include "kelvo/schema/property.hpp"
#include "kelvo/schema/relationship.hpp"
#include "kelvo/types/types.hpp"

namespace kelvo {

namespace {

bool flag_attr(nb::handle decl, const char *name) {
	nb::object v = attr_opt(decl, name);
	return v.is_valid() && truthy(v);
}

nb::object attr_or_none(nb::handle decl, const char *name) {
	nb::object v = attr_opt(decl, name);
	return v.is_valid() ? v : nb::none();
}

} // namespace

// Wider than is_member_declaration: the instance checks also accept objects whose native kind is
// Other, for example a Property not yet initialised.
bool is_declaration_like(nb::handle h) {
	return is_member_declaration(h) || is_instance_of(h, "kelvo_duckdb.property", "Property") ||
	       is_instance_of(h, kRelationshipModule, "Relationship");
}

bool is_relationship_like(nb::handle h) {
	return as_relationship(h) || is_instance_of(h, kRelationshipModule, "Relationship");
}

bool member_links_concepts(nb::handle decl) {
	if (Property *p = as_property(decl)) {
		return p->is_concept_to_concept;
	}
	if (Relationship *r = as_relationship(decl)) {
		return r->is_concept_to_concept;
	}
	return flag_attr(decl, "is_concept_to_concept");
}

// For a native Property the answer is fixed at false; only relationships and look-alikes carry
// this flag.
bool member_is_primitive_valued(nb::handle decl) {
	if (as_property(decl)) {
		return false;
	}
	if (Relationship *r = as_relationship(decl)) {
		return r->is_primitive_valued;
	}
	return flag_attr(decl, "is_primitive_valued");
}

bool member_is_union_typed(nb::handle decl) {
	if (as_property(decl)) {
		return false;
	}
	if (Relationship *r = as_relationship(decl)) {
		return r->is_union_typed;
	}
	return flag_attr(decl, "_is_union_typed");
}

// A look-alike with the attribute missing or set to None gives nullopt, so callers have a single
// form of "no target concept".
std::optional<std::string> member_target_concept_name(nb::handle decl) {
	if (Property *p = as_property(decl)) {
		return p->target_concept_name;
	}
	if (Relationship *r = as_relationship(decl)) {
		return r->target_concept_name;
	}
	nb::object v = attr_or_none(decl, "target_concept_name");
	if (v.is_none()) {
		return std::nullopt;
	}
	return text_of(v);
}

nb::object member_target_type(nb::handle decl) {
	if (Property *p = as_property(decl)) {
		return p->target_type;
	}
	if (Relationship *r = as_relationship(decl)) {
		return r->target_type;
	}
	return attr_or_none(decl, "target_type");
}

// A relationship may hold its value type in value_type with target_type left None, so both are
// consulted; a Property has only target_type.
bool member_carries_value(nb::handle decl) {
	if (Property *p = as_property(decl)) {
		return !p->target_type.is_none();
	}
	if (Relationship *r = as_relationship(decl)) {
		return !r->target_type.is_none() || r->value_type.has_value();
	}
	return !attr_or_none(decl, "target_type").is_none() || !attr_or_none(decl, "value_type").is_none();
}

// The fallback is used only when a look-alike has no name attribute at all; a name that is present
// but None is returned as None.
nb::object member_name(nb::handle decl, nb::handle fallback) {
	if (Property *p = as_property(decl)) {
		return nb::str(p->name.data(), p->name.size());
	}
	if (Relationship *r = as_relationship(decl)) {
		return r->name;
	}
	nb::object v = attr_opt(decl, "name");
	return v.is_valid() ? v : nb::borrow(fallback);
}

nb::list member_index_roles(nb::handle decl) {
	if (Property *p = as_property(decl)) {
		return typed_roles_list(p->extra_primitive_roles);
	}
	if (Relationship *r = as_relationship(decl)) {
		return typed_roles_list(r->extra_primitive_roles);
	}
	nb::object roles = attr_or_none(decl, "extra_primitive_roles");
	return roles.is_none() ? nb::list() : nb::list(roles);
}

nb::object member_own_properties(nb::handle decl) {
	if (as_property(decl)) {
		return nb::none();
	}
	if (Relationship *r = as_relationship(decl)) {
		return r->properties;
	}
	return attr_or_none(decl, "properties");
}

// Tries a native Type, then any object with a name attribute, then plain text. Only the text case
// sets the second field to true, so the caller can tell a bare string from the name of a type
// object. Any other target gives nullopt.
std::optional<ValueTypeName> member_value_type_name(nb::handle decl) {
	nb::object target_type = member_target_type(decl);
	if (target_type.is_none()) {
		return std::nullopt;
	}
	if (Type *t = as_type(target_type)) {
		return ValueTypeName{t->name.get(), false};
	}
	if (nb::object name = attr_opt(target_type, "name"); name.is_valid()) {
		return ValueTypeName{name, false};
	}
	if (PyUnicode_Check(target_type.ptr())) {
		return ValueTypeName{target_type, true};
	}
	return std::nullopt;
}

} // namespace kelvo
