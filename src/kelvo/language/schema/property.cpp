// kelvo_duckdb.property: the Property class, the declaration of a single-valued member; its
// storage is made by property_schema.cpp.
#include "kelvo/language/schema/property.hpp"

#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/gc.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/submodules.hpp"
#include "kelvo/common/state/model_state.hpp"
#include "kelvo/database/proxy/column_cache.hpp"
#include "kelvo/database/proxy/transactions.hpp"
#include "kelvo/language/expr/property_reference.hpp"
#include "kelvo/language/schema/concept.hpp"
#include "kelvo/language/schema/property_schema.hpp"
#include "kelvo/language/schema/readings.hpp"
#include "kelvo/language/schema/registry_index.hpp"
#include "kelvo/language/schema/relationship.hpp"
#include "kelvo/language/types/types.hpp"

namespace kelvo {

namespace {

// Turns a member's reading into a Property, enters it on its owner and asks for its storage.
// property_init derives name, target and source from the placeholders, find_owner looks the source
// up in the model, and bind_name enters the member and calls _sync_schema. That lands in
// property_sync_schema, which compares the present signature with the recorded one and runs the
// storage sync only when they differ. A property whose owner isn't found stays unbound until a
// later bind_name call. Both Python entries, the constructor and bind_name, do their work inside a
// LibraryWork on the model's connection.
constexpr const char *kModule = "kelvo_duckdb.property";

// The tail of the constructor's type errors: the value's type name, then its repr, so a
// column_name of 5 reads "int: 5".
std::string type_refusal(nb::handle value) {
	return nb::cast<std::string>(nb::str(nb::handle(value.type()).attr("__name__"))) + ": " + repr_text(value);
}

// The target of a member as text: the linked concept's name, else the value type's name.
nb::object member_target(Property &p) {
	// A link answers with its concept even when it also carries a value, so a weighted member's
	// target is the concept and not the value's type.
	if (p.is_concept_to_concept) {
		return text_or_none(p.target_concept_name);
	}
	nb::handle t = p.target_type;
	if (t.is_none()) {
		return nb::none();
	}
	if (Type *type = as_type(t)) {
		return type->name.get();
	}
	// For a target that isn't a Type the order is: its `name` attribute, the text itself,
	// `__name__`, then str(). A plain string has no `name` attribute, so a "Number.size(" text
	// falls through to the isinstance test and is returned unchanged.
	nb::object name = attr_or(t, "name", nb::none());
	if (!name.is_none()) {
		return name;
	}
	if (nb::isinstance<nb::str>(t)) {
		return nb::borrow(t);
	}
	nb::object dunder = attr_or(t, "__name__", nb::none());
	return dunder.is_none() ? nb::object(nb::str(t)) : dunder;
}

// The name and table of the member's owner: a concept, or a relationship whose name stands in
// for a concept's name.
struct OwnerNames {
	nb::object concept_name, table_name;
};

// The probes default to None, so an owner lacking either attribute still gives a usable pair.
OwnerNames owner_names(nb::handle owner) {
	if (Concept *c = as_concept(owner)) {
		return {py_text(c->concept_name), text_or_none(c->table_name)};
	}
	return {attr_or(owner, "_concept_name", nb::none()), attr_or(owner, "table_name", nb::none())};
}

// A field that the mapping's class doesn't have comes back as None. The signature tuple thus keeps
// one length and order for every kind of mapping: a ForeignKey on "boss_id" fills the four mapping
// slots with "boss_id", None, None, None.
nb::object mapping_field(nb::handle mapping, const char *name) {
	if (JoinTable *j = as_join_table(mapping)) {
		std::string_view n(name);
		if (n == "table_name") {
			return py_text(j->table_name);
		}
		if (n == "source_key") {
			return py_text(j->source_key);
		}
		if (n == "target_key") {
			return py_text(j->target_key);
		}
		return nb::none();
	}
	if (ForeignKey *fk = as_foreign_key(mapping)) {
		return std::string_view(name) == "column_name" ? text_or_none(fk->column_name) : nb::object(nb::none());
	}
	if (mapping.is_none()) {
		return nb::none(); // a scalar member's: the attribute probe would make and drop an AttributeError
	}
	return attr_or(mapping, name, nb::none());
}

// What a member's storage on an owner depends on: a sync whose signature equals the one recorded
// after the last completed sync has nothing to do. The mapping's contents count, not only its
// presence, since the first sync fills in a default foreign key.
nb::object sync_signature(nb::handle self, nb::handle owner) {
	// An ordinary Python error while the parts are gathered gives None instead of a tuple.
	// property_sync_schema takes None as "can't tell" and runs the sync rather than skipping it.
	nb::object sig;
	guard_ordinary(
	    [&] {
		    Property &p = *as_property(self);
		    // The copy holds its own reference, so the mapping stays alive while the attribute
		    // probes below run Python code that might reassign mapped_to.
		    nb::object mapping = p.mapped_to;
		    OwnerNames names = owner_names(owner);
		    // The mapping's type name keeps a JoinTable apart from a ForeignKey whose fields are
		    // all None. Of the value type only its presence goes in, not which type it is.
		    sig = nb::make_tuple(names.concept_name, names.table_name, py_text(p.name), text_or_none(p.column_name),
			                     text_or_none(p.target_concept_name), nb::bool_(p.is_concept_to_concept),
			                     nb::handle(mapping.type()).attr("__name__"), mapping_field(mapping, "column_name"),
			                     mapping_field(mapping, "table_name"), mapping_field(mapping, "source_key"),
			                     mapping_field(mapping, "target_key"), nb::bool_(!p.target_type.is_none()));
	    },
	    [&](nb::python_error &) { sig = nb::none(); });
	return sig;
}

bool owner_synced(nb::handle owner) {
	if (Concept *c = as_concept(owner)) {
		return c->synced;
	}
	// An owner without a `_synced` attribute counts as synced, so its members' storage isn't held
	// back.
	return truthy(attr_or(owner, "_synced", nb::bool_(true)));
}

// Wider than the lookup in bind_name: an owner without a `_concept_name` can still answer with its
// plain `name`. Nullopt means it has neither.
std::optional<std::string> owner_name_text(nb::handle owner) {
	if (Concept *c = as_concept(owner)) {
		return c->concept_name;
	}
	if (Relationship *r = as_relationship(owner)) {
		return r->name_text;
	}
	nb::object name = attr_or(owner, "_concept_name", nb::none());
	if (name.is_none()) {
		name = attr_or(owner, "name", nb::none());
	}
	return name.is_none() ? std::nullopt : std::optional<std::string>(text_of(name));
}

nb::object owner_model(nb::handle owner) {
	if (Concept *c = as_concept(owner)) {
		return c->model;
	}
	if (Relationship *r = as_relationship(owner)) {
		return r->model;
	}
	return attr_or(owner, "model", nb::none());
}

std::optional<std::string> owner_table(nb::handle owner) {
	if (Concept *c = as_concept(owner)) {
		// An empty table name counts as no table, so bind_name doesn't look for a column in a
		// table without a name.
		return c->table_name && !c->table_name->empty() ? c->table_name : std::nullopt;
	}
	nb::object table = attr_or(owner, "table_name", nb::none());
	return table.is_none() || !truthy(table) ? std::nullopt : std::optional<std::string>(text_of(table));
}

// Gives the member its final name on `owner`. It can run more than once for one property:
// property_init calls it when the owner is already known, and Python may call it later with
// another name.
void bind_name(nb::handle self, nb::handle owner, const std::string &name, bool sync) {
	Property &p = *as_property(self);
	Concept *c = as_concept(owner);
	std::optional<std::string> concept_name =
	    c ? std::optional<std::string>(c->concept_name) : [&]() -> std::optional<std::string> {
		nb::object n = attr_or(owner, "_concept_name", nb::none());
		return n.is_none() ? std::nullopt : std::optional<std::string>(text_of(n));
	}();
	nb::str key = py_text(name);
	// The check runs before any field of the property is written, so a refused name leaves the
	// property as it was.
	check_property_name_not_reserved(key, concept_name);
	p.name = name;
	p.placeholder_name = name;
	p.source_concept_name = concept_name ? concept_name : owner_name_text(owner);
	enter_member_then(owner, key, self, [&] {
		// A column name given by the user is kept. Otherwise a value member's column is its name,
		// and a link without a value uses its name only if the owner's table really has that
		// column, else the name plus "_id": `boss` becomes `boss_id`. A link that carries a value
		// keeps the column name it already had.
		if (!p.custom_column_name) {
			if (!p.is_concept_to_concept) {
				p.column_name = name;
			} else if (p.target_type.is_none()) {
				nb::object model = owner_model(owner);
				std::optional<std::string> table = owner_table(owner);
				// An owner without a model or a table can't be probed, and its link gets the "_id"
				// form.
				bool has = !model.is_none() && table && real_column_exists(model, *table, key);
				p.column_name = has ? name : name + "_id";
			}
		}
		if (sync) {
			// Called through the Python attribute, not directly, so a subclass's own _sync_schema
			// is the one that runs.
			self.attr("_sync_schema")(owner);
		}
	});
}

// The member's owner: the concept named in the reading, else a member of that name that links
// concepts (a relationship can own members); invalid when there is none yet.
nb::object find_owner(nb::handle model, const std::string &source) {
	nb::object concepts = state_attr(model, &Model::concepts, "_concepts");
	nb::str key = py_text(source);
	// The lookup returns null both for a missing key and for a failed one; the PyErr_Occurred test
	// below tells them apart. The reference it returns is borrowed, hence nb::borrow.
	PyObject *found = PyDict_Check(concepts.ptr()) ? PyDict_GetItemWithError(concepts.ptr(), key.ptr()) : nullptr;
	if (found) {
		return nb::borrow(found);
	}
	if (PyErr_Occurred()) {
		throw nb::python_error();
	}
	// A registry that isn't a plain dict is asked through its own `__contains__` and indexing.
	if (!PyDict_Check(concepts.ptr()) && nb::cast<bool>(concepts.attr("__contains__")(key))) {
		return concepts[key];
	}
	// The values are copied into a list first, so code run by the lookups can change the registry
	// without disturbing the loop. The first concept in registry order with a fitting member wins;
	// a member of that name that only holds a value is passed over.
	for (nb::handle cpt : nb::list(concepts.attr("values")())) {
		nb::object props = concept_members(cpt);
		if (props.is_none() || !nb::borrow<nb::dict>(props).contains(key)) {
			continue;
		}
		nb::object m = props[key];
		if (as_relationship(m) || (as_property(m) && as_property(m)->is_concept_to_concept)) {
			return m;
		}
	}
	return {};
}

void property_init(Property *raw, nb::object model, nb::object fstring, nb::object column_name, nb::object mapped_to,
                   nb::object required, nb::object inverse, nb::object short_name, bool sync) {
	// nanobind hands `__init__` raw storage. The object is built in place and marked ready at
	// once, not on return, because bind_name below passes `self` to code that looks up the C++
	// object behind it.
	new (raw) Property();
	nb::handle self = nb::find(raw);
	nb::inst_mark_ready(self);
	Property &p = *raw;
	p.model = model;
	p.fstring = text_value(fstring, "fstring");
	if (!column_name.is_none() && !nb::isinstance<nb::str>(column_name)) {
		raise_error(PyExc_TypeError, "Property column_name must be a string, got " + type_refusal(column_name) +
		                                 " -- a composite (multi-column) foreign key mapping isn't supported yet.");
	}
	p.column_name = optional_text_value(column_name, "column_name");
	// Records whether the user chose the column, since column_name itself is filled with a default
	// further down and can't tell afterwards.
	p.custom_column_name = !column_name.is_none();
	if (!mapped_to.is_none() && !as_foreign_key(mapped_to) && !as_join_table(mapped_to)) {
		raise_error(PyExc_TypeError,
		            "Property mapped_to must be a ForeignKey or JoinTable instance, got " + type_refusal(mapped_to));
	}
	p.mapped_to = mapped_to;
	p.custom_mapping = !mapped_to.is_none();
	p.required = truthy(required);
	p.inverse = inverse;
	// A default nb::object holds a null pointer, for which is_none() is false. Without this line a
	// member with no value type would look as if it had one.
	p.target_type = p.definition = nb::none();

	std::optional<std::string> name, source;
	std::vector<Placeholder> placeholders = parse_placeholders(p.fstring);
	// These lists point into `placeholders`, which must not be changed or moved while they are in
	// use.
	std::vector<const Placeholder *> bare_concepts, concept_roles, bare_types, type_roles;
	for (const Placeholder &ph : placeholders) {
		if (ph.is_concept) {
			p.concepts_and_roles.push_back({ph.name, ph.role});
			(ph.role ? concept_roles : bare_concepts).push_back(&ph);
		} else {
			(ph.role ? type_roles : bare_types).push_back(&ph);
		}
	}
	// A concept without a role is preferred as the source. In "{Person} has {Person:boss}" the
	// bare Person is the source, and the one with a role supplies the target and the name `boss`.
	if (!bare_concepts.empty()) {
		source = bare_concepts[0]->name;
	} else if (!concept_roles.empty()) {
		source = concept_roles[0]->name;
	}
	size_t n_concepts = p.concepts_and_roles.size();
	if (!concept_roles.empty()) {
		p.target_concept_name = p.concepts_and_roles.back().name;
		name = concept_roles[0]->role;
		p.is_concept_to_concept = p.has_explicit_name = true;
	} else if (bare_concepts.size() > 1) {
		p.target_concept_name = bare_concepts[1]->name;
		p.is_concept_to_concept = true;
	}
	// The last typed role is the value and the ones before it are index roles. "{A} to {B} on day
	// {Integer:t} has {Float:qty}" records the extra role `t` of Integer, then takes the name
	// `qty` and the type Float below.
	for (size_t i = 0; type_roles.size() > 1 && i + 1 < type_roles.size(); ++i) {
		p.extra_primitive_roles.push_back({type_roles[i]->name, *type_roles[i]->role});
	}
	std::optional<std::string> type_name;
	if (!type_roles.empty()) {
		// A value's role replaces a name taken from a concept's role above.
		name = type_roles.back()->role;
		type_name = type_roles.back()->name;
		p.has_explicit_name = true;
		// A single concept with a role has set the link flag above. With a value and fewer than
		// two concepts the member is a plain value, so the flag is taken back: "{Person:p} has
		// {Integer:age}" is not a link.
		if (n_concepts < 2) {
			p.is_concept_to_concept = false;
		}
	} else if (!bare_types.empty()) {
		type_name = bare_types[0]->name;
		if (n_concepts < 2) {
			p.is_concept_to_concept = false;
		}
	}
	// Comes after the placeholders are read, so a given short_name beats the names found in the
	// roles.
	if (!short_name.is_none()) {
		name = text_value(short_name, "short_name");
		p.has_explicit_name = true;
	}
	if (!name) {
		name = infer_member_name(p.fstring);
	}
	// Reached with an empty name when the reading gives nothing to infer from. The generated name
	// is built from the source and the reading.
	if (name->empty()) {
		name = anonymous_member_name(model, "prop", source, p.fstring);
	}
	p.name = *name;
	p.placeholder_name = p.has_explicit_name ? name : std::nullopt;
	// rfind with position 0 is a prefix test. A "Number.size(" name is kept as text; other type
	// names are resolved here.
	if (type_name) {
		p.target_type = type_name->rfind("Number.size(", 0) == 0 ? nb::object(py_text(*type_name))
		                                                         : resolve_primitive_type_name(py_text(*type_name));
	}
	// Only a provisional default: custom_column_name stays false, so bind_name may still replace
	// it, for instance with the "_id" form.
	if (!p.column_name) {
		p.column_name = p.name;
	}
	p.source_concept_name = source;
	// Without a source there is nothing to bind to. The declaration still succeeds, as it does
	// below when the owner isn't found.
	if (!source || source->empty() || p.name.empty()) {
		return;
	}
	nb::object owner = find_owner(model, *source);
	if (!owner.is_valid()) {
		return;
	}
	bind_name(self, owner, p.name, sync);
}

} // namespace

nb::object property_sync_schema(nb::handle self, nb::handle owner) {
	// An unsynced owner ends the call before the model is marked dirty and before any signature is
	// taken.
	if (!owner_synced(owner)) {
		return nb::none();
	}
	Property &p = *as_property(self);
	// Marked before the signatures are compared, so the flag is set even when the storage turns
	// out to need nothing.
	mark_schema_dirty(p.model);
	nb::object entry = sync_signature(self, owner);
	nb::object done = generic_attr_opt(self, "_completed_sync_signature");
	// Before the first completed sync `done` is invalid, and a signature that couldn't be built is
	// None; in both cases the sync goes ahead.
	if (!entry.is_none() && done.is_valid() && entry.equal(done)) {
		return nb::none();
	}
	bool completed = sync_property_storage(self, owner);
	if (completed) {
		// Taken anew rather than reusing `entry`, because the sync may have filled in the mapping.
		// Recording the earlier tuple, with "NoneType" where the mapping is now a ForeignKey,
		// would make the next call differ and sync again. An incomplete sync records nothing, so
		// the next call retries.
		nb::setattr(self, "_completed_sync_signature", sync_signature(self, owner));
	}
	return completed ? nb::object(nb::bool_(true)) : nb::none();
}

Property *as_property(nb::handle h) {
	return bound_instance<Property>(h);
}

ForeignKey *as_foreign_key(nb::handle h) {
	return bound_instance<ForeignKey>(h);
}

// Null for an empty handle and also for an instance whose `__init__` hasn't finished, since its
// C++ part isn't built yet.
PropertyDefinition *as_property_definition(nb::handle h) {
	return h.ptr() && nb::isinstance<PropertyDefinition>(h) && nb::inst_ready(h) ? nb::inst_ptr<PropertyDefinition>(h)
	                                                                             : nullptr;
}

// Goes through the Python class, so a property made from C++ passes the same constructor, checks
// and LibraryWork as one declared in Python.
nb::object new_property(nb::handle model, const std::string &reading, nb::handle column_name, nb::handle short_name,
                        bool sync) {
	return nb::type<Property>()(model, py_text(reading), "column_name"_a = column_name, "short_name"_a = short_name,
	                            "sync"_a = sync);
}

nb::object new_foreign_key(const std::string &column_name) {
	return nb::type<ForeignKey>()(py_text(column_name));
}

bool property_column_exists(Property &p, nb::handle table, nb::handle column) {
	return column_exists(p.model, table, column);
}

void bind_property(nb::module_ &) {
	nb::module_ m = submodule(kModule);
	nb::class_<ForeignKey> fk(m, "ForeignKey", nb::dynamic_attr(), nb::type_slots(gc_slots<ForeignKey>()));
	// shares_identity keeps its default of false here and isn't exposed as a field, so Python code
	// sets the column name alone.
	fk.def(
	    "__init__",
	    [](ForeignKey *raw, nb::handle column) { new (raw) ForeignKey{optional_text_value(column, "column_name")}; },
	    "column_name"_a.none());
	optional_text_field(fk, "column_name", &ForeignKey::column_name);
	nb::class_<PropertyDefinition>(m, "PropertyDefinition", nb::dynamic_attr(),
	                               nb::type_slots(gc_slots<PropertyDefinition>()))
	    .def(nb::init<nb::object, nb::object>(), "prop_ref"_a.none(), "value"_a.none())
	    .def_rw("prop_ref", &PropertyDefinition::prop_ref, nb::arg("value").none())
	    .def_rw("value", &PropertyDefinition::value, nb::arg("value").none());

	// A property holds its model, and the model's concepts hold their members, which makes a
	// reference cycle for the collector to break. A new nb::object field in Property therefore
	// also belongs in its for_each_ref.
	nb::class_<Property> cls(m, "Property", nb::dynamic_attr(), nb::is_weak_referenceable(),
	                         nb::type_slots(gc_slots<Property>()));
	cls.def(
	       "__init__",
	       [](Property *raw, nb::object model, nb::object fstring, nb::object column_name, nb::object mapped_to,
		      nb::object required, nb::object inverse, nb::object short_name, bool sync) {
		       // The whole declaration under the connection's statement lock, as a concept's.
		       LibraryWork work(model_con(model), "the declaration of a property");
		       property_init(raw, std::move(model), std::move(fstring), std::move(column_name), std::move(mapped_to),
			                 std::move(required), std::move(inverse), std::move(short_name), sync);
		       // Reached only when nothing threw; on an exception `work` is destroyed without
		       // done() having been called.
		       work.done();
	       },
	       "model"_a, "fstring"_a, "column_name"_a.none() = nb::none(), "mapped_to"_a.none() = nb::none(),
	       "required"_a.none() = false, "inverse"_a.none() = nb::none(), "short_name"_a.none() = nb::none(),
	       "sync"_a = true)
	    .def(
	        "bind_name",
	        [](nb::handle self, nb::handle owner, nb::handle name, bool sync) {
		        // A late binding can sync storage as the constructor does, so it runs under the
		        // same kind of LibraryWork.
		        LibraryWork work(model_con(as_property(self)->model), "the declaration of a property");
		        bind_name(self, owner, text_value(name, "name"), sync);
		        work.done();
	        },
	        "source_concept"_a, "name"_a, "sync"_a = true,
	        "Gives the property its attribute name on its concept, as the model does on assignment: "
	        "age.bind_name(\"age\").")
	    .def("_sync_schema", &property_sync_schema, "source_concept"_a)
	    .def("_sync_signature", &sync_signature, "source_concept"_a)
	    .def_prop_ro("subject", [](Property &p) { return text_or_none(p.source_concept_name); })
	    .def_prop_ro("target", &member_target)
	    .def(
	        "_column_exists",
	        [](Property &p, nb::handle table, nb::handle column) { return property_column_exists(p, table, column); },
	        "table_name"_a.none(), "column_name"_a.none());
	open_field(cls, "model", &Property::model);
	text_field(cls, "fstring", &Property::fstring);
	optional_text_field(cls, "column_name", &Property::column_name);
	flag_field(cls, "_custom_column_name", &Property::custom_column_name);
	open_field(cls, "mapped_to", &Property::mapped_to);
	flag_field(cls, "_custom_mapping", &Property::custom_mapping);
	flag_field(cls, "required", &Property::required);
	open_field(cls, "inverse", &Property::inverse);
	text_field(cls, "name", &Property::name);
	flag_field(cls, "_has_explicit_name", &Property::has_explicit_name);
	optional_text_field(cls, "source_concept_name", &Property::source_concept_name);
	noted_link_fields<Property>(cls);
	open_field(cls, "target_type", &Property::target_type);
	open_field(cls, "definition", &Property::definition);
	// The setter converts the new value before it replaces the vector, so a refused value leaves
	// the old roles in place.
	cls.def_prop_rw(
	    "concepts_and_roles", [](Property &p) { return concept_roles_list(p.concepts_and_roles); },
	    [](Property &p, nb::handle v) { p.concepts_and_roles = concept_roles_value(v, "concepts_and_roles"); },
	    nb::arg("value").none());
	cls.def_prop_rw(
	    "extra_primitive_roles", [](Property &p) { return typed_roles_list(p.extra_primitive_roles); },
	    [](Property &p, nb::handle v) { p.extra_primitive_roles = typed_roles_value(v, "extra_primitive_roles"); },
	    nb::arg("value").none());
	optional_text_field(cls, "placeholder_name", &Property::placeholder_name);
	add_property_call_forms(cls);
	// These three names must match the attributes that call_arity_checks fetches from this module.
	m.def("raise_if_extra_index_roles_called", &raise_if_extra_index_roles_called, "prop"_a.none(), "arg_count"_a,
	      "expected"_a, "spelling"_a);
	m.def("raise_if_index_role_in_target_position", &raise_if_index_role_in_target_position, "prop"_a.none(), "args"_a);
	m.def("raise_if_weighted_binary_call_omits_value", &raise_if_weighted_binary_call_omits_value, "prop"_a.none(),
	      "args"_a, "spelling"_a);
}

} // namespace kelvo
