/*
 * Answers questions about a member declaration, whether it is a typed Property or Relationship or
 * another object with the same attributes. The readers generally try the typed forms first and
 * turn to Python attributes when neither fits, with a default for an absent attribute. Some
 * readers rest on others: the value type name starts from the target type, and the union list asks
 * the union flag first. No answer is cached, so a changed declaration shows at the next call.
 */
#include "kelvo/language/schema/member_fields.hpp"

#include "kelvo/common/core/interp.hpp"
#include "kelvo/language/schema/property.hpp"
#include "kelvo/language/schema/relationship.hpp"
#include "kelvo/language/types/types.hpp"

namespace kelvo {

namespace {

// The attribute counts by Python truth, so 1 is as good as True, while an absent attribute and
// None are both false.
bool flag_attr(nb::handle decl, const char *name) {
	nb::object v = attr_opt(decl, name);
	return v.is_valid() && truthy(v);
}

// Merges an absent attribute with one set to None, for readers that treat the two alike.
nb::object attr_or_none(nb::handle decl, const char *name) {
	nb::object v = attr_opt(decl, name);
	return v.is_valid() ? v : nb::none();
}

} // namespace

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

bool member_is_primitive_valued(nb::handle decl) {
	// A typed Property answers false whatever its target type; member_carries_value is the test
	// that also covers a property's value.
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

bool member_fk_on_source(nb::handle decl) {
	if (as_property(decl)) {
		return true;
	}
	if (Relationship *r = as_relationship(decl)) {
		return r->fk_on_source;
	}
	// flag_attr does not fit here, as an absent attribute has to count as true. An attribute that
	// is present but None still counts as false.
	nb::object v = attr_opt(decl, "fk_on_source");
	return !v.is_valid() || truthy(v);
}

std::optional<std::string> member_target_concept_name(nb::handle decl) {
	if (Property *p = as_property(decl)) {
		return p->target_concept_name;
	}
	if (Relationship *r = as_relationship(decl)) {
		return r->target_concept_name;
	}
	// Absent and None give nullopt, but an empty text comes back as an engaged optional, so
	// callers that need a real name must also test for empty.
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

bool member_carries_value(nb::handle decl) {
	if (Property *p = as_property(decl)) {
		return !p->target_type.is_none();
	}
	if (Relationship *r = as_relationship(decl)) {
		// Either is enough: a weighted link may have a value type and no target type.
		return !r->target_type.is_none() || r->value_type.has_value();
	}
	return !attr_or_none(decl, "target_type").is_none() || !attr_or_none(decl, "value_type").is_none();
}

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

// The second field of the result tells the two sources apart: false for the name of a type object,
// true when the target type is itself text. A target type "Integer" given as text yields
// ("Integer", true).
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

bool member_is_single_valued(nb::handle decl) {
	// A typed Relationship is ruled out before the class test, so it answers false whatever class
	// the property module holds.
	return as_property(decl) || (!as_relationship(decl) && is_instance_of(decl, "kelvo_duckdb.property", "Property"));
}

std::string member_name_text(nb::handle decl) {
	if (Property *p = as_property(decl)) {
		return p->name;
	}
	if (Relationship *r = as_relationship(decl)) {
		return r->name_or_empty();
	}
	nb::object v = attr_or_none(decl, "name");
	return v.is_none() ? std::string() : text_of(v);
}

namespace {

std::optional<std::string> nonempty_text(nb::handle v) {
	// None and empty text both count as no name, which lets callers supply a default with
	// value_or.
	if (v.is_none() || !truthy(v)) {
		return std::nullopt;
	}
	return text_of(v);
}

std::optional<std::string> nonempty_text(const std::optional<std::string> &v) {
	return v && !v->empty() ? v : std::nullopt;
}

} // namespace

std::optional<std::string> member_column_name(nb::handle decl) {
	if (Property *p = as_property(decl)) {
		return nonempty_text(p->column_name);
	}
	if (Relationship *r = as_relationship(decl)) {
		return nonempty_text(r->column_name);
	}
	return nonempty_text(attr_or_none(decl, "column_name"));
}

std::optional<std::string> member_source_concept_name(nb::handle decl) {
	if (Property *p = as_property(decl)) {
		return p->source_concept_name;
	}
	if (Relationship *r = as_relationship(decl)) {
		return r->source_concept_name;
	}
	nb::object v = attr_or_none(decl, "source_concept_name");
	return v.is_none() ? std::nullopt : std::optional<std::string>(text_of(v));
}

nb::object member_mapping(nb::handle decl, const std::string &concept_name) {
	if (Property *p = as_property(decl)) {
		// A property has one mapping, so the concept name plays no part.
		return p->mapped_to;
	}
	nb::str name(concept_name.data(), concept_name.size());
	if (Relationship *r = as_relationship(decl)) {
		// An empty concept name asks for the relationship's own mapping; a given one asks for the
		// bridge that belongs to that concept.
		return concept_name.empty() ? r->mapped_to : relationship_bridge_for(*r, name);
	}
	nb::object bridge_for = attr_opt(decl, "bridge_for");
	if (bridge_for.is_valid() && !concept_name.empty()) {
		return bridge_for(name);
	}
	return attr_or_none(decl, "mapped_to");
}

size_t member_arity(nb::handle decl) {
	if (Property *p = as_property(decl)) {
		return p->concepts_and_roles.size();
	}
	if (Relationship *r = as_relationship(decl)) {
		return r->concepts_and_roles.size();
	}
	nb::object roles = attr_or_none(decl, "concepts_and_roles");
	return roles.is_none() ? 0 : nb::len(roles);
}

std::optional<std::string> member_value_type(nb::handle decl) {
	if (as_property(decl)) {
		return std::nullopt;
	}
	if (Relationship *r = as_relationship(decl)) {
		return r->value_type;
	}
	nb::object v = attr_or_none(decl, "value_type");
	return v.is_none() ? std::nullopt : std::optional<std::string>(text_of(v));
}

std::string member_value_column(nb::handle decl) {
	// A relationship with value_column_name "weight" gives "weight". An empty or missing name
	// gives "value", and so does a typed Property, which is not asked for one.
	std::optional<std::string> named;
	if (Relationship *r = as_relationship(decl)) {
		named = nonempty_text(r->value_column_name);
	} else if (!as_property(decl)) {
		named = nonempty_text(attr_or_none(decl, "value_column_name"));
	}
	return named.value_or("value");
}

nb::list member_union_members(nb::handle decl) {
	// The flag decides, so names left in _union_members do not count while it is off.
	if (!member_is_union_typed(decl)) {
		return nb::list();
	}
	// Ours keep it beside the typed fields, in the instance's own dictionary.
	nb::object members = as_relationship(decl) ? instance_dict(decl).get("_union_members", nb::none())
	                                           : attr_or_none(decl, "_union_members");
	return members.is_none() ? nb::list() : nb::list(members);
}

} // namespace kelvo
