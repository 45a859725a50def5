// The read-only overview of a model's declarations and the two handle resolvers, behind the
// facade's inspect module. Everything reads the model's in-memory declarations at the moment of
// the call: no statement, no catalog sync, no rule settling.
#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/fields.hpp"
#include "kelvo/common/core/gc.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/python_functions.hpp"
#include "kelvo/common/core/submodules.hpp"
#include "kelvo/language/expr/base_expression.hpp"
#include "kelvo/language/expr/concept_reference.hpp"
#include "kelvo/language/expr/property_reference.hpp"
#include "kelvo/language/schema/concept.hpp"
#include "kelvo/language/schema/property.hpp"
#include "kelvo/language/schema/relationship.hpp"
#include "kelvo/modelling/surface/binders.hpp"

#include <string>

namespace kelvo {

namespace {

constexpr const char *kModule = "kelvo_duckdb._inspect";

// Holds the model and no copy of its declarations, so an overview made earlier also shows concepts
// declared later, and assigning `model` redirects it.
struct ModelSchema {
	nb::object model;

	// Names the held Python references for the garbage collector's slots. A further nb::object
	// field has to be passed to `f` as well, or cycles through it stay hidden from the collector.
	template <class F>
	void for_each_ref(F &&f) {
		f(model);
	}
};

// An unset nb::object is a null pointer, not Python's None, and must not be put into a dict or
// handed to Python.
nb::object valid_or_none(const nb::object &value) {
	return value.is_valid() ? value : nb::none();
}

// What the overview reads of one member: our declarations answer from their typed fields, any other
// object by attribute, an attribute it lacks taking the overview's placeholder.
struct MemberView {
	bool links = false;
	// Invalid here means not read, while None means read and absent; the *_of methods below rely
	// on that difference. Our own declarations fill every field, so those methods return the
	// stored value for them and do not go back to the attribute.
	nb::object type, column, target, source, inverse, model, name;

	explicit MemberView(nb::handle member) {
		if (Property *p = as_property(member)) {
			links = p->is_concept_to_concept;
			type = valid_or_none(p->target_type);
			column = text_or_none(p->column_name);
			target = text_or_none(p->target_concept_name);
			source = text_or_none(p->source_concept_name);
			inverse = valid_or_none(p->inverse);
			model = valid_or_none(p->model);
			name = nb::str(p->name.c_str(), p->name.size());
		} else if (Relationship *r = as_relationship(member)) {
			links = r->is_concept_to_concept;
			type = valid_or_none(r->target_type);
			column = text_or_none(r->column_name);
			target = text_or_none(r->target_concept_name);
			source = text_or_none(r->source_concept_name);
			inverse = valid_or_none(r->inverse);
			model = valid_or_none(r->model);
			name = valid_or_none(r->name);
		} else {
			// The one attribute another object must have at this point: without it the read
			// raises, as there is no placeholder for whether a member links.
			links = truthy(member.attr("is_concept_to_concept"));
			type = attr_or(member, "target_type", nb::str("Any"));
			column = attr_or(member, "column_name", nb::none());
			inverse = attr_or(member, "inverse", nb::none());
		}
	}
	// Read only where a rule needs them, so that an overview of a stand-in asks for no more.
	nb::object target_of(nb::handle member) const {
		// For an object of another class the attribute is read now, and raises if it is missing.
		return target.is_valid() ? target : nb::object(member.attr("target_concept_name"));
	}
	nb::object source_of(nb::handle member) const {
		return source.is_valid() ? source : nb::object(member.attr("source_concept_name"));
	}
	nb::object model_of(nb::handle member) const {
		return model.is_valid() ? model : nb::object(member.attr("model"));
	}
	nb::object name_of(nb::handle member) const {
		return name.is_valid() ? name : nb::object(member.attr("name"));
	}
};

nb::object concept_index(nb::handle model) {
	return model.attr("concept_index");
}

// Looked up with get, so an unknown name gives None instead of an error; callers test for that.
nb::object find_concept(nb::handle model, nb::handle name) {
	return concept_index(model).attr("get")(name);
}

nb::object members_of(nb::handle cpt) {
	Concept *own = as_concept(cpt);
	return own ? own->properties : nb::object(cpt.attr("properties"));
}

// Missing, None and empty keys all come out as ["id"], so the result is never empty. The keys are
// copied into a new list, and the append therefore leaves the concept's own keys untouched.
nb::list identity_of(nb::handle cpt) {
	Concept *own = as_concept(cpt);
	nb::object keys = own ? valid_or_none(own->identify_by) : attr_or(cpt, "identify_by", nb::none());
	nb::list names;
	if (!keys.is_none()) {
		names = nb::list(keys);
	}
	if (nb::len(names) == 0) {
		names.append(nb::str("id"));
	}
	return names;
}

// The names of a concept's value members, or of its linking members, in member order.
nb::list member_names(nb::handle cpt, bool links) {
	nb::list names;
	// borrow does not check the type, so the members must already be a real dict.
	for (auto [name, member] : nb::borrow<nb::dict>(members_of(cpt))) {
		if (MemberView(member).links == links) {
			names.append(name);
		}
	}
	return names;
}

// Sorts each member into one of two dicts: a link gives its target and inverse, a value member its
// type and column. Types and inverses go in as the objects they are, not as text. The keys are the
// names in the concept's member dict, and `cname` is taken from the caller without comparing it to
// the concept.
nb::dict concept_to_dict(nb::handle cname, nb::handle cpt) {
	nb::dict properties, relationships;
	for (auto [name, member] : nb::borrow<nb::dict>(members_of(cpt))) {
		MemberView view(member);
		nb::dict entry;
		if (view.links) {
			entry["target"] = view.target_of(member);
			entry["inverse"] = view.inverse;
			relationships[name] = entry;
		} else {
			entry["type"] = view.type;
			entry["column"] = view.column;
			properties[name] = entry;
		}
	}
	nb::dict result;
	result["name"] = cname;
	result["identity"] = identity_of(cpt);
	result["properties"] = properties;
	result["relationships"] = relationships;
	return result;
}

nb::object schema_item(ModelSchema &self, nb::handle concept_name) {
	nb::object cpt = find_concept(self.model, concept_name);
	// KeyError, as for a missing dict key, because this serves schema[name].
	if (cpt.is_none()) {
		raise_error(PyExc_KeyError, "Concept '" + text_of(concept_name) + "' not found in model.");
	}
	return concept_to_dict(concept_name, cpt);
}

nb::dict schema_to_dict(ModelSchema &self) {
	nb::dict concepts;
	for (nb::handle pair : concept_index(self.model).attr("items")()) {
		nb::object name = pair[0], cpt = pair[1];
		concepts[name] = concept_to_dict(name, cpt);
	}
	nb::dict result;
	result["concepts"] = concepts;
	return result;
}

std::string joined(nb::handle names) {
	std::string text;
	for (nb::handle name : names) {
		// The separator waits until there is text before it: "a" and "b" give "a, b", and no names
		// give an empty string.
		text += (text.empty() ? "" : ", ") + text_of(name);
	}
	return text;
}

// Every line after the first brings its own leading newline, so the text ends without one. The
// identity line is always there, while the lines for properties and relationships are left out
// when a concept has none.
std::string schema_text(ModelSchema &self) {
	std::string text = "Model: " + text_of(self.model.attr("name"));
	for (nb::handle pair : concept_index(self.model).attr("items")()) {
		nb::object name = pair[0], cpt = pair[1];
		text += "\n  Concept: " + text_of(name);
		text += "\n    Identity: " + joined(identity_of(cpt));
		nb::list properties = member_names(cpt, false);
		if (nb::len(properties) > 0) {
			text += "\n    Properties: " + joined(properties);
		}
		nb::list relationships = member_names(cpt, true);
		if (nb::len(relationships) > 0) {
			text += "\n    Relationships: " + joined(relationships);
		}
	}
	return text;
}

// Each value member of `cpt` read as an attribute of `through`: references bound to it.
nb::tuple value_members_through(nb::handle cpt, nb::handle through) {
	// Reading the names off `through` decides what the references hang on: a concept, one
	// particular reference to it, or a link leading to it. Linking members are left out, so the
	// result goes one level deep.
	nb::list refs;
	for (nb::handle name : member_names(cpt, false)) {
		refs.append(nb::getattr(through, name));
	}
	return nb::tuple(refs);
}

// A truth test, so None and the empty text both count as no target name.
bool non_empty_text(nb::handle value) {
	return !value.is_none() && truthy(value);
}

bool is_member_object(nb::handle h) {
	return as_property(h) || as_relationship(h);
}

nb::object concept_of_reference(nb::handle ref) {
	ConceptReference *own = as_concept_reference(ref);
	return own ? own->cpt : nb::object(ref.attr("concept"));
}

// Tries the most direct reading first. A concept or a reference to one gives its own value
// members, a link those of its target, and everything else comes back alone in a tuple. For a link
// to City with the value members name and size, the result is (link.name, link.size).
nb::tuple fields(nb::handle rel) {
	if (is_concept_object(rel)) {
		return value_members_through(rel, rel);
	}
	if (is_concept_reference_object(rel)) {
		// Read through the reference, not its concept, so that the fields stay tied to that one
		// variable.
		return value_members_through(concept_of_reference(rel), rel);
	}
	if (PropertyReference *ref = as_property_reference(rel)) {
		nb::object member = ref->prop_obj;
		MemberView view(member);
		if (view.links) {
			nb::object target_name = view.target_of(member);
			if (non_empty_text(target_name)) {
				nb::object target = find_concept(view.model_of(member), target_name);
				// A target missing from the model's index is no error here; the reference itself
				// is then returned as the only field.
				if (!target.is_none()) {
					return value_members_through(target, rel);
				}
			}
		}
		return nb::make_tuple(rel);
	}
	if (is_member_object(rel)) {
		MemberView view(rel);
		nb::object target_name = view.links ? view.target_of(rel) : nb::object(nb::none());
		if (non_empty_text(target_name)) {
			nb::object model = view.model_of(rel);
			nb::object target = find_concept(model, target_name);
			// The source is looked up only once the target is known. Both must be found, since a
			// bare member is not attached to anything and needs a reference starting at its source
			// concept before the target's members can be read through it.
			nb::object source = target.is_none() ? nb::object(nb::none()) : find_concept(model, view.source_of(rel));
			if (!source.is_none()) {
				nb::object through = new_property_reference(source, view.name_of(rel), rel);
				return value_members_through(target, through);
			}
		}
	}
	// Reached by value members, by links that did not resolve and by unrelated values: fields(5)
	// gives (5,).
	return nb::make_tuple(rel);
}

// Strips the handle down step by step: a property reference to its member, a reference to its
// concept, a member to a concept found by name in its model. Whatever does not resolve ends at the
// default or the error.
nb::object to_concept(nb::handle given, nb::handle default_value, nb::handle sentinel) {
	nb::object obj = nb::borrow(given);
	PropertyReference *ref = as_property_reference(obj);
	nb::object through = ref ? ref->prop_obj : generic_attr_opt(obj, "prop_obj");
	// From here on `obj` is the member behind the reference, and the error at the end names that
	// member too.
	if (through.is_valid() && truthy(through)) {
		obj = through;
	}
	if (is_concept_object(obj)) {
		return obj;
	}
	if (is_concept_reference_object(obj)) {
		return concept_of_reference(obj);
	}
	if (is_member_object(obj)) {
		MemberView view(obj);
		nb::object target_name = view.links ? view.target_of(obj) : nb::object(nb::none());
		// A link resolves to its target alone; a value member to its own concept.
		nb::object name = non_empty_text(target_name) ? target_name : view.source_of(obj);
		// A value member of Person gives Person, and a link from Person to City gives City. If
		// City is not in the index, the search goes on to the default and does not fall back to
		// Person.
		nb::object found = find_concept(view.model_of(obj), name);
		if (!found.is_none()) {
			return found;
		}
	}
	// Compared by identity, so a default of None is returned as given; only the sentinel itself
	// leads to the error.
	if (!default_value.is(sentinel)) {
		return nb::borrow(default_value);
	}
	raise_error(PyExc_ValueError, "Could not resolve handle " + text_of(obj) + " to a Concept.");
}

} // namespace

void bind_schema_inspection(nb::module_ &) {
	nb::module_ m = submodule(kModule);
	// nanobind hands __init__ raw storage, hence the placement new in it. dynamic_attr lets Python
	// code set further attributes on an overview.
	nb::class_<ModelSchema>(m, "ModelSchema", nb::dynamic_attr(), nb::type_slots(gc_slots<ModelSchema>()))
	    .def(
	        "__init__", [](ModelSchema *self, nb::object model) { new (self) ModelSchema{std::move(model)}; },
	        "model"_a.none())
	    .def_rw("model", &ModelSchema::model, nb::arg("value").none())
	    .def("__getitem__", &schema_item, "concept_name"_a.none())
	    .def("to_dict", &schema_to_dict)
	    .def("__repr__", &schema_text)
	    .def(
	        "_concept_to_dict",
	        [](ModelSchema &, nb::handle cname, nb::handle cpt) { return concept_to_dict(cname, cpt); },
	        "cname"_a.none(), "concept"_a.none());
	// A plain new object is identical to nothing else, so it cannot be mistaken for a default that
	// a caller chose.
	nb::object sentinel = nb::module_::import_("builtins").attr("object")();
	m.attr("_SENTINEL") = sentinel;
	define_python_function(m, "schema", "model", "model",
	                       nb::cpp_function([](nb::args a) { return nb::type<ModelSchema>()(a[0]); }),
	                       "Returns the ModelSchema overview for a model instance.");
	define_python_function(m, "fields", "rel", "rel",
	                       nb::cpp_function([](nb::args a) -> nb::object { return fields(a[0]); }),
	                       "Returns a tuple of PropertyReference objects representing the fields of a relation.");
	// The sentinel is the function's default, so any other value, None included, is a given default.
	define_python_function(m, "to_concept", "obj, default=None", "obj, default",
	                       nb::cpp_function([sentinel](nb::args a) { return to_concept(a[0], a[1], sentinel); }),
	                       "Resolves a DSL handle to its underlying Concept instance.");
	// Python matches __defaults__ to the last parameters, so this single entry replaces the None
	// written in the signature for `default`, and `obj` stays required. It has to be the same
	// object the lambda captured; otherwise to_concept(x) would return it instead of raising.
	m.attr("to_concept").attr("__defaults__") = nb::make_tuple(sentinel);
}

} // namespace kelvo
