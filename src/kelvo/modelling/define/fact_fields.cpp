/*
 * Reads typed pieces out of Python handles for the code that writes facts: the concept behind a
 * value, a look-up's fields, expression nodes, wrapped frames and mapped columns. Most probes
 * answer a handle of the wrong kind with nullptr, an invalid object or an empty optional, so
 * callers can try one after another; concept_fields and wrapper_frame raise TypeError instead.
 * Invalid and None differ here: concept_member answers None, while the look-up helpers answer an
 * invalid object.
 */
#include "kelvo/modelling/define/fact_fields.hpp"

#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/database/load/sql_text.hpp"
#include "kelvo/language/schema/member_fields.hpp"
#include "kelvo/language/schema/property.hpp"

namespace kelvo {

Concept &concept_fields(nb::handle h, const char *what) {
	Concept *c = as_concept(h);
	if (!c) {
		raise_error(PyExc_TypeError, std::string("expected ") + what + ", got " + repr_text(h));
	}
	return *c;
}

nb::object concept_behind(nb::handle value) {
	if (as_concept(value)) {
		return nb::borrow(value);
	}
	// A reference is unwrapped to the concept it refers to, so the caller gets the concept and
	// loses which variable it came through.
	if (ConceptReference *r = as_concept_reference(value)) {
		return r->cpt;
	}
	if (auto created = entity_creation_fields(value)) {
		return created->concept_obj;
	}
	return nb::object();
}

std::string concept_name_of(nb::handle concept_obj) {
	return concept_fields(concept_obj).concept_name;
}

std::string table_of(nb::handle concept_obj) {
	return concept_fields(concept_obj).table();
}

nb::object concept_member(nb::handle concept_obj, nb::handle name) {
	nb::object members = concept_fields(concept_obj).properties;
	// A concept without a properties dictionary and one that lacks the name both give None, so
	// test the result with is_none, not is_valid.
	return members.is_none() ? nb::none() : nb::borrow<nb::dict>(members).get(name, nb::none());
}

nb::object lookup_fields_of(nb::handle h) {
	if (!as_concept_reference(h)) {
		return nb::object();
	}
	// Set by the look-up into the reference's own dictionary; a reference made otherwise has none.
	nb::object fields = instance_dict(h).get("lookup_fields", nb::none());
	// PyDict_GET_SIZE does not check its argument, so the dictionary test has to come before it.
	if (fields.is_none() || !PyDict_Check(fields.ptr()) || PyDict_GET_SIZE(fields.ptr()) == 0) {
		return nb::object();
	}
	return fields;
}

nb::object first_lookup_value(nb::handle h) {
	nb::object fields = lookup_fields_of(h);
	if (!fields.is_valid()) {
		return nb::object();
	}
	// Index 0 exists because lookup_fields_of turns away empty dictionaries; dictionaries keep
	// insertion order, so this is the field entered first.
	return nb::list(nb::borrow<nb::dict>(fields).values())[0];
}

namespace {

// The static_cast has no run-time check of its own: T must be the node type that `kind` tags.
template <class T>
T *node_of(nb::handle h, ExprKind kind) {
	return kind_of(h) == kind ? static_cast<T *>(as_expression(h)) : nullptr;
}

} // namespace

DataColumnReference *frame_column(nb::handle h) {
	return node_of<DataColumnReference>(h, ExprKind::DataColumnReference);
}

PropertyReference *member_reference(nb::handle h) {
	return as_property_reference(h);
}

PropertyReferenceCall *member_call(nb::handle h) {
	return node_of<PropertyReferenceCall>(h, ExprKind::PropertyReferenceCall);
}

RelationshipCall *relationship_call(nb::handle h) {
	return node_of<RelationshipCall>(h, ExprKind::RelationshipCall);
}

nb::object wrapper_of(nb::handle h) {
	DataColumnReference *c = frame_column(h);
	return c ? c->wrapper : nb::object();
}

bool is_table_wrapper(nb::handle wrapper) {
	return nb::isinstance<TableWrapper>(wrapper);
}

nb::object wrapper_frame(nb::handle wrapper) {
	if (nb::isinstance<DataFrameWrapper>(wrapper)) {
		return nb::cast<DataFrameWrapper &>(wrapper).df;
	}
	raise_error(PyExc_TypeError, "a load reads rows from a wrapped frame or table, got " + repr_text(wrapper));
}

bool is_series(nb::handle h) {
	return nb::isinstance(h, nb::module_::import_("pandas").attr("Series"));
}

std::string member_column(nb::handle member, nb::handle fallback) {
	std::optional<std::string> own = member.is_none() ? std::nullopt : member_column_name(member);
	// Only an absent name falls back; a name that is present is used as it is.
	return own ? *own : text_of(fallback);
}

JoinTable *bridge_of(nb::handle mapping) {
	return as_join_table(mapping);
}

std::optional<std::string> key_column_of(nb::handle mapping) {
	ForeignKey *fk = as_foreign_key(mapping);
	// A foreign key without a column name gives an empty string, while a mapping that is no
	// foreign key gives nullopt.
	return fk ? std::optional<std::string>(fk->column_name.value_or("")) : std::nullopt;
}

std::string creation_prefix(nb::handle concept_obj) {
	return "model.define(" + concept_name_of(concept_obj) + ".new(...)) sets ";
}

void refuse_untyped_value(nb::handle value, const std::string &place) {
	// inst_check accepts instances of nanobind-bound classes, so those pass without having a
	// literal SQL type.
	if (nb::inst_check(value) || literal_sql_type(value)) {
		return;
	}
	raise_error(PyExc_TypeError,
	            place + " was given " + a_value_type_name(value) +
	                ", which has no SQL type: no column can hold it, so nothing was written. Give it text, a "
	                "number, a boolean, a date, a time, a duration, bytes, a list of one of those, or for a link a "
	                "look-up or a creation of the entity it links to.");
}

} // namespace kelvo
