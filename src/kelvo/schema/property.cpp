// kelvo_duckdb.property: the Property class, the declaration of a single-valued member; its
// storage is made by kelvo_duckdb.property_schema.
#include "kelvo/bindings/submodules.hpp"
#include "kelvo/core/errors.hpp"
#include "kelvo/core/fields.hpp"
#include "kelvo/core/gc.hpp"
#include "kelvo/core/interp.hpp"
#include "kelvo/core/module_attr.hpp"
#include "kelvo/expr/property_reference.hpp"
#include "kelvo/load/sql_text.hpp"
#include "kelvo/schema/concept.hpp"

#include <cstdint>
#include <cstdio>

namespace kelvo {

void add_property_call_forms(nb::handle cls);
void raise_if_extra_index_roles_called(nb::handle prop, long arg_count, long expected, const std::string &spelling);
void raise_if_index_role_in_target_position(nb::handle prop, nb::handle args);
void raise_if_weighted_binary_call_omits_value(nb::handle prop, nb::handle args, const std::string &spelling);

namespace {

constexpr const char *kModule = "kelvo_duckdb.property";

// The state of a declaration, held entirely as Python objects because each field is also exposed
// to Python under a name in bind_property. The flags are therefore Python values and have to be
// read with truthy.
struct Property {
	nb::object model, fstring, column_name, custom_column_name, mapped_to, custom_mapping, required, inverse, name,
	    has_explicit_name, source_concept_name, target_concept_name, target_type, is_concept_to_concept, definition,
	    concepts_and_roles, extra_primitive_roles, placeholder_name;

	template <class F>
	void for_each_ref(F &&f) {
		// Must name every field declared above: this walk is what shows the held references to the
		// garbage collector, and a field left out could keep a cycle through its model alive.
		for (nb::object *o :
		     {&model, &fstring, &column_name, &custom_column_name, &mapped_to, &custom_mapping, &required, &inverse,
		      &name, &has_explicit_name, &source_concept_name, &target_concept_name, &target_type,
		      &is_concept_to_concept, &definition, &concepts_and_roles, &extra_primitive_roles, &placeholder_name}) {
			f(*o);
		}
	}
};

struct ForeignKey {
	nb::object column_name;
	template <class F>
	void for_each_ref(F &&f) {
		f(column_name);
	}
};

struct PropertyDefinition {
	nb::object prop_ref, value;
	template <class F>
	void for_each_ref(F &&f) {
		f(prop_ref);
		f(value);
	}
};

// Describes a rejected argument by type and value for error text; the number 5 gives "int: 5".
std::string type_refusal(nb::handle value) {
	return nb::cast<std::string>(nb::str(nb::handle(value.type()).attr("__name__"))) + ": " +
	       nb::cast<std::string>(nb::repr(value));
}

// The target of a member as text: the linked concept's name, else the value type's name.
nb::object member_target(Property &p) {
	if (truthy(p.is_concept_to_concept)) {
		return p.target_concept_name;
	}
	nb::handle t = p.target_type;
	if (t.is_none()) {
		return nb::none();
	}
	// Type objects answer with name, plain text stands for itself, and Python classes fall through
	// to __name__, so the class int gives "int". str() is the last resort.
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

// What a member's storage on an owner depends on: a sync whose signature equals the one recorded
// after the last completed sync has nothing to do. The mapping's contents count, not only its
// presence, since the first sync fills in a default foreign key.
nb::object sync_signature(nb::handle self, nb::handle owner) {
	nb::object sig;
	guard_ordinary(
	    [&] {
		    auto &p = nb::cast<Property &>(self);
		    nb::object mapping = p.mapped_to;
		    auto of = [](nb::handle obj, const char *name) { return attr_or(obj, name, nb::none()); };
		    // The mapping's class name is included so that a ForeignKey and a JoinTable with equal
		    // columns still differ; no mapping shows as "NoneType". For the target type only its
		    // presence counts, so changing one value type to another leaves the signature equal.
		    sig = nb::make_tuple(of(owner, "_concept_name"), of(owner, "table_name"), p.name, p.column_name,
			                     p.target_concept_name, nb::bool_(truthy(p.is_concept_to_concept)),
			                     nb::handle(mapping.type()).attr("__name__"), of(mapping, "column_name"),
			                     of(mapping, "table_name"), of(mapping, "source_key"), of(mapping, "target_key"),
			                     nb::bool_(!p.target_type.is_none()));
	    },
	    [&](nb::python_error &) { sig = nb::none(); });
	return sig;
}

// Runs the storage sync for this member on an owner unless an equal one has already completed. The
// model is marked dirty before the signatures are compared, so even a skipped sync leaves that
// mark.
nb::object property_sync_schema(nb::handle self, nb::handle owner) {
	// An owner without a _synced attribute counts as synced. One marked unsynced gets no storage
	// work here, and the model is not marked dirty.
	if (!truthy(attr_or(owner, "_synced", nb::bool_(true)))) {
		return nb::none();
	}
	auto &p = nb::cast<Property &>(self);
	nb::setattr(p.model, "_schema_dirty", nb::bool_(true));
	nb::object entry = sync_signature(self, owner);
	nb::object done = attr_or(self, "_completed_sync_signature", nb::none());
	if (!entry.is_none() && entry.equal(done)) {
		return nb::none();
	}
	nb::object result = module_attr("kelvo_duckdb.property_schema", "sync_property_schema")(self, owner);
	// The signature is computed again because the sync may have changed the mapping; storing the
	// earlier one would make the next call repeat the work. A falsy result is not recorded, so the
	// next call tries again.
	if (truthy(result)) {
		nb::setattr(self, "_completed_sync_signature", sync_signature(self, owner));
	}
	return result;
}

// Attaches the declaration to an owner under a name, settles its default column and optionally
// syncs storage. The reserved-name check comes first so that a refused name leaves both the
// declaration and the owner as they were.
void bind_name(nb::handle self, nb::handle owner, nb::handle name, bool sync) {
	auto &p = nb::cast<Property &>(self);
	nb::object owner_name = attr_or(owner, "_concept_name", nb::none());
	check_property_name_not_reserved(name, owner_name);
	p.name = nb::borrow(name);
	p.placeholder_name = nb::borrow(name);
	// An owner need not be a concept: property_init may pass another member, which is then
	// identified by its name attribute when it has no _concept_name.
	p.source_concept_name = !owner_name.is_none() ? owner_name : attr_or(owner, "name", nb::none());
	nb::borrow<nb::dict>(owner.attr("properties"))[name] = self;
	nb::setattr(owner, name, new_property_reference(owner, name, self));
	// A column given by the caller is kept. A plain value uses the member's name. A concept link
	// without a value uses the name if the table already has such a column, else the name plus
	// "_id": "customer" becomes "customer_id". A link that also carries a value keeps the column
	// it has.
	if (!truthy(p.custom_column_name)) {
		if (!truthy(p.is_concept_to_concept)) {
			p.column_name = nb::borrow(name);
		} else if (p.target_type.is_none()) {
			nb::object model = attr_or(owner, "model", nb::none());
			nb::object table = attr_or(owner, "table_name", nb::none());
			bool has = !model.is_none() && !table.is_none() && truthy(table) && real_column_exists(model, table, name);
			p.column_name = has ? nb::borrow(name) : nb::object(nb::str(name) + nb::str("_id"));
		}
	}
	if (sync) {
		// Called through the Python attribute, so a subclass that overrides _sync_schema has its
		// version run.
		self.attr("_sync_schema")(owner);
	}
}

// Checks the arguments, reads the declaration text for source, target and name, then looks for an
// owner and attaches itself through bind_name. Without an owner it still ends as a valid but
// unattached declaration that bind_name can attach later.
void property_init(Property *raw, nb::object model, nb::object fstring, nb::object column_name, nb::object mapped_to,
                   nb::object required, nb::object inverse, nb::object short_name, bool sync) {
	new (raw) Property();
	nb::handle self = nb::find(raw);
	// The instance has to be marked ready before __init__ returns, because self is handed to
	// bind_name below, which casts it back to a Property.
	nb::inst_mark_ready(self);
	Property &p = *raw;
	p.model = model;
	p.fstring = fstring;
	if (!column_name.is_none() && !nb::isinstance<nb::str>(column_name)) {
		raise_error(PyExc_TypeError, "Property column_name must be a string, got " + type_refusal(column_name) +
		                                 " -- a composite (multi-column) foreign key mapping isn't supported yet.");
	}
	p.column_name = column_name;
	// Remembers whether the caller chose the column. column_name itself gets a default further
	// down, so bind_name could not tell from it afterwards.
	p.custom_column_name = nb::bool_(!column_name.is_none());
	if (!mapped_to.is_none() && !is_instance_of(mapped_to, kModule, "ForeignKey") &&
	    !is_instance_of(mapped_to, "kelvo_duckdb.relationship", "JoinTable")) {
		raise_error(PyExc_TypeError,
		            "Property mapped_to must be a ForeignKey or JoinTable instance, got " + type_refusal(mapped_to));
	}
	p.mapped_to = mapped_to;
	p.custom_mapping = nb::bool_(!mapped_to.is_none());
	p.required = required;
	p.inverse = inverse;
	p.name = p.source_concept_name = p.target_concept_name = p.target_type = p.definition = nb::none();
	p.has_explicit_name = p.is_concept_to_concept = nb::bool_(false);

	// The four lists are, in order, bare concepts, concepts with roles, bare types and types with
	// roles. An entry with a role is read as a pair: type or concept first, role second.
	nb::tuple parsed = nb::borrow<nb::tuple>(module_attr(kModule, "parse_fstring")(fstring));
	nb::list bare_concepts = nb::borrow<nb::list>(parsed[0]), concept_roles = nb::borrow<nb::list>(parsed[1]),
	         bare_types = nb::borrow<nb::list>(parsed[2]), type_roles = nb::borrow<nb::list>(parsed[3]);
	nb::list car;
	for (nb::handle ph : module_attr(kModule, "parse_fstring_placeholders")(fstring)) {
		if (text_of(ph["type"]) == "Concept") {
			car.append(nb::make_tuple(ph["name"], ph["role"]));
		}
	}
	p.concepts_and_roles = car;
	nb::object source = nb::none();
	if (nb::len(bare_concepts) > 0) {
		source = bare_concepts[0];
	} else if (nb::len(concept_roles) > 0) {
		source = concept_roles[0][0];
	}
	// A concept role names the link, and the last concept placeholder is its target. A bare Order
	// with Customer in the role buyer gives source Order, target Customer and the name "buyer".
	// Two bare concepts also make a link, but leave it unnamed for now.
	if (nb::len(concept_roles) > 0) {
		p.target_concept_name = car[nb::len(car) - 1][0];
		p.name = concept_roles[0][1];
		p.is_concept_to_concept = p.has_explicit_name = nb::bool_(true);
	} else if (nb::len(bare_concepts) > 1) {
		p.target_concept_name = bare_concepts[1];
		p.is_concept_to_concept = nb::bool_(true);
	}
	nb::list extra;
	// Of several typed roles only the last is the value; those before it become index roles. With
	// (Date, day) and (Float, price), day goes into extra_primitive_roles, while price becomes the
	// name and Float the target type.
	for (size_t i = 0; nb::len(type_roles) > 1 && i + 1 < nb::len(type_roles); ++i) {
		extra.append(type_roles[i]);
	}
	p.extra_primitive_roles = extra;
	// Runs after the concept roles, so a typed role replaces a name taken from one. The link flag
	// is cleared only when there are fewer than two concept placeholders; with two or more, the
	// member both links concepts and carries a value.
	if (nb::len(type_roles) > 0) {
		nb::handle last = type_roles[nb::len(type_roles) - 1];
		p.name = last[1];
		p.target_type = last[0];
		p.has_explicit_name = nb::bool_(true);
		if (nb::len(car) < 2) {
			p.is_concept_to_concept = nb::bool_(false);
		}
	} else if (nb::len(bare_types) > 0) {
		p.target_type = bare_types[0];
		if (nb::len(car) < 2) {
			p.is_concept_to_concept = nb::bool_(false);
		}
	}
	// The name is settled in falling priority: short_name, a typed role, a concept role,
	// infer_name, and finally a generated one. infer_name runs only while the name is None, and an
	// empty result from it leads to the generated name.
	if (!short_name.is_none()) {
		p.name = short_name;
		p.has_explicit_name = nb::bool_(true);
	}
	if (p.name.is_none()) {
		p.name = module_attr(kModule, "infer_name")(fstring);
	}
	if (!truthy(p.name)) {
		p.name = anonymous_member_name(model, "prop", source, fstring);
	}
	// Only a name from a role or short_name is kept as the placeholder name here; bind_name later
	// sets it to whatever name it binds.
	p.placeholder_name = truthy(p.has_explicit_name) ? p.name : nb::none();
	// Text that starts with "Number.size(" is kept as written; any other target type goes through
	// resolve_primitive_type_name.
	if (!p.target_type.is_none() &&
	    !(nb::isinstance<nb::str>(p.target_type) && text_of(p.target_type).rfind("Number.size(", 0) == 0)) {
		p.target_type = call_module_function("kelvo_duckdb.types", "resolve_primitive_type_name", p.target_type);
	}
	// Provisional for a concept link: bind_name may replace this default with the "_id" form once
	// the owner's table is known.
	if (p.column_name.is_none()) {
		p.column_name = p.name;
	}
	p.source_concept_name = source;
	if (source.is_none() || !truthy(source) || !truthy(p.name)) {
		return;
	}
	nb::object concepts = model.attr("_concepts");
	nb::object owner;
	if (nb::cast<bool>(concepts.attr("__contains__")(source))) {
		owner = concepts[source];
	} else {
		// The source may name a member instead of a concept. The first concept having a property
		// of that name which is a relationship or a concept link provides the owner; plain values
		// of the same name are passed over and the search goes on.
		for (nb::handle c : nb::list(concepts.attr("values")())) {
			nb::dict props = nb::borrow<nb::dict>(c.attr("properties"));
			if (!props.contains(source)) {
				continue;
			}
			nb::object m = props[source];
			if (is_instance_of(m, "kelvo_duckdb.relationship", "Relationship") ||
			    truthy(attr_or(m, "is_concept_to_concept", nb::bool_(false)))) {
				owner = m;
				break;
			}
		}
		// A source that matches neither a concept nor a suitable member is not an error; the
		// declaration stays unattached.
		if (!owner.is_valid()) {
			return;
		}
	}
	check_property_name_not_reserved(p.name, attr_or(owner, "_concept_name", nb::none()));
	nb::borrow<nb::dict>(owner.attr("properties"))[p.name] = self;
	nb::setattr(owner, p.name, new_property_reference(owner, p.name, self));
	bind_name(self, owner, p.name, sync);
}

} // namespace

// A name no role gave and no words could make: stable across runs, distinct per declaration.
nb::object anonymous_member_name(nb::handle model, const char *prefix, nb::handle source, nb::handle fstring) {
	// A 32-bit FNV-1a hash over the bytes of the declaration's text. Unsigned arithmetic wraps, so
	// equal text gives equal digits in each run, which Python's own string hash does not promise
	// because it is seeded per process.
	std::uint32_t h = 2166136261u;
	for (unsigned char ch : text_of(fstring)) {
		h = (h ^ ch) * 16777619u;
	}
	// Eight hex digits plus the terminating null.
	char hex[9];
	std::snprintf(hex, sizeof hex, "%08x", h);
	std::string owner = source.is_none() ? "unbound" : text_of(nb::str(source).attr("lower")());
	std::string base = std::string(prefix) + "_anon_" + owner + "_" + hex;
	// Counts per base name live on the model and are created on first use. The first
	// "prop_anon_order_0a1b2c3d" stays bare and a second identical declaration gets "_2", so the
	// suffixes depend on the order of declaration.
	nb::object seen = attr_or(model, "_anonymous_property_names", nb::none());
	if (seen.is_none()) {
		seen = nb::dict();
		nb::setattr(model, "_anonymous_property_names", seen);
	}
	nb::dict counts = nb::borrow<nb::dict>(seen);
	nb::str key(base.c_str());
	long n = counts.contains(key) ? nb::cast<long>(counts[key]) + 1 : 1;
	counts[key] = n;
	return nb::str((n == 1 ? base : base + "_" + std::to_string(n)).c_str());
}

void bind_property(nb::module_ &) {
	nb::module_ m = submodule(kModule);
	nb::class_<ForeignKey>(m, "ForeignKey", nb::dynamic_attr(), nb::type_slots(gc_slots<ForeignKey>()))
	    .def(nb::init<nb::object>(), "column_name"_a.none())
	    .def_rw("column_name", &ForeignKey::column_name, nb::arg("value").none());
	nb::class_<PropertyDefinition>(m, "PropertyDefinition", nb::dynamic_attr(),
	                               nb::type_slots(gc_slots<PropertyDefinition>()))
	    .def(nb::init<nb::object, nb::object>(), "prop_ref"_a.none(), "value"_a.none())
	    .def_rw("prop_ref", &PropertyDefinition::prop_ref, nb::arg("value").none())
	    .def_rw("value", &PropertyDefinition::value, nb::arg("value").none());

	// Dynamic attributes are required, not a convenience: property_sync_schema stores
	// _completed_sync_signature on the instance, and that is not a declared field.
	nb::class_<Property> cls(m, "Property", nb::dynamic_attr(), nb::is_weak_referenceable(),
	                         nb::type_slots(gc_slots<Property>()));
	cls.def("__init__", &property_init, "model"_a, "fstring"_a, "column_name"_a.none() = nb::none(),
	        "mapped_to"_a.none() = nb::none(), "required"_a.none() = false, "inverse"_a.none() = nb::none(),
	        "short_name"_a.none() = nb::none(), "sync"_a = true)
	    .def("bind_name", &bind_name, "source_concept"_a, "name"_a, "sync"_a = true)
	    .def("_sync_schema", &property_sync_schema, "source_concept"_a)
	    .def("_sync_signature", &sync_signature, "source_concept"_a)
	    .def_prop_ro("subject", [](Property &p) { return p.source_concept_name; })
	    .def_prop_ro("target", &member_target)
	    .def(
	        "_column_exists",
	        [](Property &p, nb::handle table, nb::handle column) { return real_column_exists(p.model, table, column); },
	        "table_name"_a.none(), "column_name"_a.none());
	// Pairs a Python attribute name with its C++ field so that one loop can expose them all. The
	// names are not always equal: custom_column_name, custom_mapping and has_explicit_name appear
	// in Python with a leading underscore.
	struct Field {
		const char *name;
		nb::object Property::*member;
	};
	for (Field f : {Field{"model", &Property::model},
	                {"fstring", &Property::fstring},
	                {"column_name", &Property::column_name},
	                {"_custom_column_name", &Property::custom_column_name},
	                {"mapped_to", &Property::mapped_to},
	                {"_custom_mapping", &Property::custom_mapping},
	                {"required", &Property::required},
	                {"inverse", &Property::inverse},
	                {"name", &Property::name},
	                {"_has_explicit_name", &Property::has_explicit_name},
	                {"source_concept_name", &Property::source_concept_name},
	                {"target_concept_name", &Property::target_concept_name},
	                {"target_type", &Property::target_type},
	                {"is_concept_to_concept", &Property::is_concept_to_concept},
	                {"definition", &Property::definition},
	                {"concepts_and_roles", &Property::concepts_and_roles},
	                {"extra_primitive_roles", &Property::extra_primitive_roles},
	                {"placeholder_name", &Property::placeholder_name}}) {
		open_field(cls, f.name, f.member);
	}
	add_property_call_forms(cls);
	// The names the storage sync works with, offered where it lives.
	nb::module_ schema = submodule("kelvo_duckdb.property_schema");
	// Copies the class just registered above, so it has to follow the ForeignKey binding; both
	// modules then share one type and instance checks agree.
	schema.attr("ForeignKey") = m.attr("ForeignKey");
	schema.attr("queue") = module_attr("kelvo_duckdb.catalog_batch", "queue");
	for (const char *name : {"quote_identifier", "validate_sql_type_name"}) {
		schema.attr(name) = module_attr("kelvo_duckdb.loader_helpers", name);
	}
	m.def("raise_if_extra_index_roles_called", &raise_if_extra_index_roles_called, "prop"_a.none(), "arg_count"_a,
	      "expected"_a, "spelling"_a);
	m.def("raise_if_index_role_in_target_position", &raise_if_index_role_in_target_position, "prop"_a.none(), "args"_a);
	m.def("raise_if_weighted_binary_call_omits_value", &raise_if_weighted_binary_call_omits_value, "prop"_a.none(),
	      "args"_a, "spelling"_a);
}

} // namespace kelvo
