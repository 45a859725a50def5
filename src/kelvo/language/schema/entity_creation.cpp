// Pending entities and the facts stated on them (kelvo_duckdb.concept_helpers), and the concept
// methods that make them: `new` and the call form.
#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/gc.hpp"
#include "kelvo/common/core/submodules.hpp"
#include "kelvo/database/load/sql_text.hpp"
#include "kelvo/language/expr/property_reference.hpp"
#include "kelvo/language/paths/path_walks.hpp"
#include "kelvo/language/schema/concept.hpp"
#include "kelvo/language/schema/property.hpp"
#include "kelvo/language/schema/relationship.hpp"

namespace kelvo {

namespace {

// Three plain fields; the tag makes each record its own bound class.
template <class Tag>
struct Record {
	// A further field would also need its own line in for_each_ref, which hands out the held
	// objects one by one.
	nb::object first, second, third;
	template <class F>
	void for_each_ref(F &&f) {
		f(first);
		f(second);
		f(third);
	}
};

using EntityCreation = Record<struct EntityCreationTag>;     // concept, field table, variable name
using PropertyFact = Record<struct PropertyFactTag>;         // entity, member name, value
using RelationshipFact = Record<struct RelationshipFactTag>; // member name, source, target

// Calls the bound Python class instead of building the record directly, so that
// entity_creation_init runs and the entity gets its generated name.
nb::object make_entity_creation(nb::handle cpt, nb::handle fields) {
	return nb::type<EntityCreation>()(cpt, fields);
}

void entity_creation_init(EntityCreation *raw, nb::object cpt, nb::object fields) {
	// nanobind passes storage that holds no object yet, so the record is constructed in place
	// before a field is assigned. The variable name stays None until it is computed below.
	new (raw) EntityCreation{cpt, fields, nb::none()};
	// One counter per model for every generated name, shared with automatic aliases.
	nb::object model = as_concept(cpt) ? as_concept(cpt)->model : nb::object(cpt.attr("model"));
	// With ref_counter at 4, a concept named Person gets number 5 and the variable name person_5,
	// and the model keeps 5 for whoever takes the next number.
	nb::object n = nb::getattr(model, "ref_counter") + nb::int_(1);
	nb::setattr(model, "ref_counter", n);
	raw->third = nb::str("{}_{}").attr("format")(nb::str(concept_name_text(cpt).c_str()).attr("lower")(), n);
}

// Python calls this as __getattr__, so only after the ordinary lookup has failed; _concept,
// _properties and _var_name are therefore found first. The answer is a callable, so a fact takes
// two steps: read the member, then call it with a value or target.
nb::object entity_getattr(nb::handle self, const std::string &name) {
	auto &e = nb::cast<EntityCreation &>(self);
	nb::dict members = nb::borrow<nb::dict>(e.first.attr("_attributes"));
	nb::str key(name.c_str());
	if (!members.contains(key)) {
		raise_error(PyExc_AttributeError,
		            "EntityCreation for concept '" + concept_name_text(e.first) + "' has no attribute '" + name + "'");
	}
	// A relationship fact needs both the flag on the attribute and a typed Relationship among the
	// concept's members; other combinations take the property path below.
	nb::object own = nb::borrow<nb::dict>(concept_members(e.first)).get(key, nb::none());
	// An owning reference, captured by the callables below, keeps the entity alive even if the
	// caller holds on to nothing but the callable.
	nb::object entity = nb::borrow(self);
	if (truthy(members[key].attr("_is_relationship")) && as_relationship(own)) {
		return nb::cpp_function(
		    [entity, key](nb::handle target) { return nb::type<RelationshipFact>()(key, entity, target); });
	}
	return nb::cpp_function([entity, key](nb::handle value) {
		// The value goes into the field table as well as into the returned fact. A second call for
		// the same member overwrites the table entry but makes a separate fact; relationship facts
		// leave the table alone.
		nb::cast<EntityCreation &>(entity).second[key] = value;
		return nb::type<PropertyFact>()(entity, key, value);
	});
}

// A plain value no column can hold: the load refuses it, so it gets no column of its own. Objects
// of the library's own classes are the writers' to read.
bool untyped_plain_value(nb::handle value) {
	// Instances of nanobind classes and tuples pass without a look at their contents, so the SQL
	// type test decides for other values alone.
	return !nb::inst_check(value) && !PyTuple_Check(value.ptr()) && !literal_sql_type(value);
}

// A field the concept does not declare yet becomes a String member on the spot, so that it has a
// column to be written into.
nb::object new_entity(nb::handle self, nb::dict fields) {
	Concept &c = *as_concept(self);
	for (auto [field, value] : nb::dict(fields)) {
		// Skipping a field skips only its declaration: the field and its value stay in the table
		// and reach the entity, so a refused value is still there for the load to report.
		if (nb::borrow<nb::dict>(c.properties).contains(field) || untyped_plain_value(value)) {
			continue;
		}
		// For concept Person and field nick the reading is "{Concept:Person} has
		// {Primitive:String:nick}". The member is a String whatever the value is, so a first value
		// of 5 declares a String too.
		std::string reading = "{Concept:" + c.concept_name + "} has {Primitive:String:" + text_of(field) + "}";
		nb::object prop = new_property(c.model, reading);
		enter_member(self, field, prop);
	}
	return make_entity_creation(self, fields);
}

} // namespace

// Keyword fields are merged after the positional dict and win over it: new({"id": 1}, id=2) gives
// id 2. The merge goes into a new dict, so later member calls on the entity, which write into its
// table, do not change the caller's dict.
nb::object concept_new(nb::handle self, nb::args args, nb::kwargs kwargs) {
	nb::dict fields;
	if (nb::len(args) > 0 && nb::isinstance<nb::dict>(args[0])) {
		fields.update(nb::borrow<nb::dict>(args[0]));
	}
	fields.update(kwargs);
	return new_entity(self, fields);
}

// Depending on the argument, the call gives a reference to a path's nodes, the argument itself, or
// a new entity whose identity is the argument. Plain values such as numbers or text end in the
// TypeError.
nb::object concept_call(nb::handle self, nb::handle arg) {
	if (kind_of(arg) == ExprKind::PathTraversalNodes) {
		return path_node_reference(self, as_concept(self)->concept_name, arg);
	}
	bool concept_like = is_concept_object(arg) || is_concept_reference_object(arg);
	if (concept_like || is_property_reference(arg) || kind_of(arg) == ExprKind::PropertyReferenceCall) {
		nb::dict scheme = identity_scheme(self);
		// With a composite identity, a concept that is identified by the same key names already
		// stands for the row and is returned as it is. The names are compared as sets, so
		// {country, code} matches {code, country}.
		if (nb::len(scheme) > 1 && concept_like) {
			nb::object other = is_concept_object(arg) ? nb::borrow(arg) : nb::object(arg.attr("concept"));
			nb::object theirs = nb::set(identity_scheme(other).keys());
			if (nb::set(scheme.keys()).equal(theirs)) {
				return nb::borrow(arg);
			}
		}
		// The argument is bound to the first key in the scheme's order, or to "id" when there is
		// no scheme. If the concept does not declare that key, new_entity declares it as a String
		// member.
		nb::object key =
		    nb::len(scheme) > 0 ? nb::object(nb::iter(scheme).attr("__next__")()) : nb::object(nb::str("id"));
		nb::dict binding;
		binding[key] = arg;
		return new_entity(self, binding);
	}
	raise_error(PyExc_TypeError, "Concept '" + concept_name_text(self) + "' is not callable with argument of type " +
	                                 nb::cast<std::string>(nb::str(nb::handle(arg.type()).attr("__name__"))));
}

std::optional<EntityCreationFields> entity_creation_fields(nb::handle h) {
	// The null test must come first, since the class test reads the object's type. The readiness
	// test keeps out an object whose __init__ has not completed, as its fields are not
	// constructed.
	if (!h.ptr() || !nb::isinstance<EntityCreation>(h) || !nb::inst_ready(h)) {
		return std::nullopt;
	}
	auto &e = nb::cast<EntityCreation &>(h);
	return EntityCreationFields{e.first, e.second};
}

// Unlike the readers there is no soft failure here: the caller must pass an EntityCreation, or the
// cast throws. Later property calls on the entity write into the new table, so it must accept item
// assignment.
void set_entity_creation_fields(nb::handle h, nb::object fields) {
	nb::cast<EntityCreation &>(h).second = std::move(fields);
}

std::optional<PropertyFactFields> property_fact_fields(nb::handle h) {
	if (!h.ptr() || !nb::isinstance<PropertyFact>(h) || !nb::inst_ready(h)) {
		return std::nullopt;
	}
	auto &f = nb::cast<PropertyFact &>(h);
	return PropertyFactFields{f.first, f.second, f.third};
}

// The member name comes first here and the entity second, the reverse of PropertyFact, so the
// positions of the two records must not be mixed up.
std::optional<RelationshipFactFields> relationship_fact_fields(nb::handle h) {
	if (!h.ptr() || !nb::isinstance<RelationshipFact>(h) || !nb::inst_ready(h)) {
		return std::nullopt;
	}
	auto &f = nb::cast<RelationshipFact &>(h);
	return RelationshipFactFields{f.first, f.second, f.third};
}

// The three classes share one field layout and differ in the Python names given to it. Entities,
// tables and facts can refer to each other in a cycle, which is why the classes carry the
// collector's slots.
void bind_entity_creation(nb::module_ &helpers) {
	nb::class_<EntityCreation>(helpers, "EntityCreation", nb::type_slots(gc_slots<EntityCreation>()))
	    .def("__init__", &entity_creation_init, "concept"_a, "fields"_a)
	    .def_rw("_concept", &EntityCreation::first, nb::arg("value").none())
	    .def_rw("_properties", &EntityCreation::second, nb::arg("value").none())
	    .def_rw("_var_name", &EntityCreation::third, nb::arg("value").none())
	    .def("__getattr__", &entity_getattr);
	// The constructor fills the fields by position, and entity_getattr relies on that order when
	// it makes a fact.
	nb::class_<PropertyFact>(helpers, "PropertyFact", nb::type_slots(gc_slots<PropertyFact>()))
	    .def(nb::init<nb::object, nb::object, nb::object>(), "entity_creation"_a.none(), "property_name"_a.none(),
		     "value"_a.none())
	    .def_rw("entity_creation", &PropertyFact::first, nb::arg("value").none())
	    .def_rw("property_name", &PropertyFact::second, nb::arg("value").none())
	    .def_rw("value", &PropertyFact::third, nb::arg("value").none());
	nb::class_<RelationshipFact>(helpers, "RelationshipFact", nb::type_slots(gc_slots<RelationshipFact>()))
	    .def(nb::init<nb::object, nb::object, nb::object>(), "relationship_name"_a.none(), "source"_a.none(),
		     "target"_a.none())
	    .def_rw("relationship_name", &RelationshipFact::first, nb::arg("value").none())
	    .def_rw("_source", &RelationshipFact::second, nb::arg("value").none())
	    .def_rw("_target", &RelationshipFact::third, nb::arg("value").none());
}

} // namespace kelvo
