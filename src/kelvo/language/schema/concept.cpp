// kelvo_duckdb.concept: Concept, its declaration, hierarchy walks, member lookup, and references.
//
// The file, in order:
//   shared                the classes made at bind time, the attribute names refused and
//                         reserved, the walk path, member binding
//   hierarchy walks       ancestors, identity type, labels, the name
//   assignment            __setattr__ on a concept
//   member lookup         refused names, a parent's member, members made on first use,
//                         __getattr__, the attribute listing, __getitem__
//   references            CallableString, CallableDict, a reference's alias and look-up fields,
//                         the reference's own __getattr__
//   declaration           the schema sync, a member by name, ref(), construction and the
//                         declaration of a concept, its format
//   the entries           what other files ask of a concept (concept.hpp): its name, members,
//                         parents, the parent walk, member slots, the identity scheme, reserved
//                         names and real columns
//   the binder            ConceptReference, Concept and the helper module's names
#include "kelvo/language/schema/concept.hpp"

#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/fields.hpp"
#include "kelvo/common/core/gc.hpp"
#include "kelvo/common/core/module_attr.hpp"
#include "kelvo/common/core/subclass.hpp"
#include "kelvo/common/core/submodules.hpp"
#include "kelvo/common/state/model_state.hpp"
#include "kelvo/common/state/read_only_run.hpp"
#include "kelvo/database/proxy/column_cache.hpp"
#include "kelvo/database/proxy/transactions.hpp"
#include "kelvo/language/expr/concept_reference.hpp"
#include "kelvo/language/expr/nodes.hpp"
#include "kelvo/language/expr/property_reference.hpp"
#include "kelvo/language/schema/concept_schema.hpp"
#include "kelvo/language/schema/kind.hpp"
#include "kelvo/language/schema/member_fields.hpp"
#include "kelvo/language/schema/model_access.hpp"
#include "kelvo/language/schema/property.hpp"
#include "kelvo/language/schema/registry_index.hpp"
#include "kelvo/language/schema/relationship.hpp"
#include "kelvo/language/types/types.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <vector>

namespace kelvo {

namespace {

// The classes made at bind time as Python subclasses; their module holds them.
PyObject *callable_string_type = nullptr;
PyObject *callable_dict_type = nullptr;
PyObject *attribute_representation_type = nullptr;

constexpr const char *kModule = "kelvo_duckdb.concept";
constexpr const char *kHelpers = "kelvo_duckdb.concept_helpers";

// These names are refused by refused_name during lookup, so asking for one never creates a member.
// Python calls __getattr__ only after ordinary lookup has failed, so names that are real
// attributes of a concept, such as model or properties, are still read normally.
const char *const kBlocklist[] = {
    "Concept",
    "Enum",
    "OriginalConcept",
    "Property",
    "Relationship",
    "active_target",
    "arg",
    "args",
    "children",
    "concept",
    "concept_ref",
    "define",
    "definition",
    "df",
    "expr",
    "exprs",
    "filters",
    "func",
    "get_identity_scheme",
    "get_pk_column",
    "identify_by",
    "is_concept_to_concept",
    "left",
    "lookup_fields",
    "model",
    "op",
    "original_call",
    "original_concept",
    "projections",
    "prop_obj",
    "prop_ref",
    "properties",
    "relationship_path",
    "right",
    "select",
    "semiring",
    "source_concept_name",
    "sync",
    "synced",
    "table",
    "table_name",
    "target",
    "target_concept_name",
    "target_type",
    "to_df",
    "to_pandas",
    "values",
    "where",
    "wrapper",
};
// No member may be declared under these names, which check_property_name_not_reserved compares
// exactly. The list is separate from the blocklist: extends, partition_by and partitions appear
// only here.
const char *const kReserved[] = {"extends",    "identify_by", "model",     "partition_by",
                                 "partitions", "properties",  "table_name"};

// One open step of a walk. The walk name is compared by pointer, not by text, so one walk must
// pass the same literal on each level. The concept pointer is borrowed, so the code that opened
// the step has to keep the concept alive until the step closes.
struct WalkStep {
	const char *walk;
	PyObject *cpt;
};

// One path per thread: two threads walking the same concept at once must not look like a cycle to
// each other.
std::vector<WalkStep> &walk_path() {
	static thread_local std::vector<WalkStep> p;
	return p;
}

// A snapshot for loops whose body may change the original mapping or run Python code that does.
// The original's values are shared, not copied.
nb::dict dict_copy(nb::handle mapping) {
	nb::dict out;
	if (PyDict_Merge(out.ptr(), mapping.ptr(), 1) != 0) {
		throw nb::python_error();
	}
	return out;
}

// Returns the concept's live table, so a write to the result changes the concept. The handle must
// be one as_concept accepts, because the pointer is used unchecked.
nb::dict props_of(nb::handle cpt) {
	return nb::borrow<nb::dict>(as_concept(cpt)->properties);
}

void bind_member(nb::handle member, nb::handle owner, nb::handle name) {
	member.attr("bind_name")(owner, name);
}

void sync_member(nb::handle member, nb::handle owner) {
	member.attr("_sync_schema")(owner);
}

// -- hierarchy walks ----------------------------------------------------------------------------

// The names of the concepts `cpt` extends, directly or through other parents (cycles end).
std::set<std::string> ancestor_names(nb::handle cpt) {
	std::set<std::string> out;
	std::vector<nb::object> work;
	for (nb::handle p : concept_parents(cpt)) {
		work.push_back(nb::borrow(p));
	}
	while (!work.empty()) {
		nb::object p = work.back();
		work.pop_back();
		Concept *c = as_concept(p);
		// A name already in the set is not expanded again, which ends cycles and visits a shared
		// grandparent once. A parent that is not a native Concept is skipped together with its own
		// parents.
		if (!c || !out.insert(c->concept_name).second) {
			continue;
		}
		for (nb::handle g : concept_parents(p)) {
			work.push_back(nb::borrow(g));
		}
	}
	return out;
}

bool identity_includes_type(nb::handle self) {
	if (as_concept(self)->identity_includes_type) {
		return true;
	}
	// Opened after the concept's own flag, which needs no walk. Each parent's method opens a step
	// of its own, so a cycle in extends ends in a ValueError naming the concepts instead of
	// endless recursion.
	ParentWalk step("identity_includes_type", self);
	for (nb::handle p : concept_parents(self)) {
		if (truthy(p.attr("get_identity_includes_type")())) {
			return true;
		}
	}
	return false;
}

nb::list labels(nb::handle self) {
	ParentWalk step("labels", self);
	nb::list all;
	all.append(py_text(as_concept(self)->concept_name));
	for (nb::handle p : concept_parents(self)) {
		for (nb::handle l : p.attr("get_labels")()) {
			all.append(l);
		}
	}
	// Parents that share an ancestor bring its name twice, and only the first is kept. If D
	// extends B and C, which both extend A, the collected names D, B, A, C, A become D, B, A, C.
	nb::list out;
	nb::set seen;
	for (nb::handle l : all) {
		if (!seen.contains(l)) {
			seen.add(l);
			out.append(l);
		}
	}
	return out;
}

// The value is either a member reference or plain text. A declared member called name wins, then
// one found through the parents, and only without either is it the concept's own name. Code that
// needs the name itself should therefore call concept_name_text.
nb::object name_of(nb::handle self) {
	nb::dict props = props_of(self);
	if (props.contains("name")) {
		return new_property_reference(self, nb::str("name"), props["name"]);
	}
	ParentWalk step("name", self);
	for (nb::handle p : concept_parents(self)) {
		nb::object n = nb::getattr(p, "name");
		// A parent without such a member answers with its own name as text, which is no reference,
		// so the search moves on. A member that is found is wrapped in a reference on this
		// concept, not on the parent.
		if (PropertyReference *ref = as_property_reference(n)) {
			return new_property_reference(self, nb::str("name"), ref->prop_obj);
		}
	}
	return py_text(as_concept(self)->concept_name);
}

// -- assignment ---------------------------------------------------------------------------------

void concept_setattr(nb::handle self, const std::string &name, nb::handle value) {
	// The attribute name is overloaded: a member declaration becomes a member called name, a
	// reference is stored as it is, and anything else renames the concept.
	if (name == "name") {
		if (is_member_declaration(value)) {
			bind_member(value, self, nb::str("name"));
			props_of(self)["name"] = value;
		} else if (is_property_reference(value)) {
			// enter_member arrives here for a member called name, after putting the member itself
			// into properties. Without this branch the reference would be taken for a new concept
			// name.
			instance_dict(self)["name"] = value;
		} else {
			as_concept(self)->concept_name = text_value(value, "_concept_name");
			note_declaration_change();
		}
		return;
	}
	if (is_member_declaration(value)) {
		// Binding comes before storing, so a member that fails to bind is not entered. The
		// reference is then set as a plain attribute, which lets later reads succeed without
		// reaching __getattr__; generic_setattr is used because an ordinary assignment would come
		// back into this function.
		bind_member(value, self, nb::str(name.c_str()));
		props_of(self)[name.c_str()] = value;
		generic_setattr(self, name.c_str(), new_property_reference(self, nb::str(name.c_str()), value));
		return;
	}
	generic_setattr(self, name.c_str(), value);
}

// -- member lookup ------------------------------------------------------------------------------

bool refused_name(const std::string &name) {
	// Python and its tools probe objects for underscore names such as __deepcopy__. Refusing them
	// all at once keeps such probes from searching parents or columns and from creating members.
	if (!name.empty() && name[0] == '_') {
		return true;
	}
	return std::any_of(std::begin(kBlocklist), std::end(kBlocklist), [&](const char *b) { return name == b; });
}

[[noreturn]] void raise_undeclared(nb::handle cpt, const std::string &name) {
	raise_error(PyExc_AttributeError, missing_member_message(cpt, concept_name_text(cpt), name));
}

// Reads a parent's member; only AttributeError means "not there".
nb::object parent_member(nb::handle parent, const std::string &name) {
	nb::object found;
	try {
		// This is a full attribute read on the parent, so outside a read-only run it can itself
		// create a member there, for instance id or one over a real column. An invalid result
		// means the parent has no such member or the name gave something other than a property
		// reference.
		nb::object value = nb::getattr(parent, name.c_str());
		if (PropertyReference *ref = as_property_reference(value)) {
			found = ref->prop_obj;
		} else if (is_property_reference(value)) {
			found = value.attr("prop_obj");
		}
	} catch (nb::python_error &e) {
		if (!e.matches(PyExc_AttributeError)) {
			throw;
		}
	}
	return found;
}

// A member the lookup makes itself: a primitive member over a column, named as it was looked up.
nb::object create_member(nb::handle self, const std::string &name, const char *type_name, const std::string &column) {
	Concept *c = as_concept(self);
	// For the concept Person and the type String the reading is {Concept:Person} has
	// {Primitive:String}. The reading names no member, so the name is passed to new_property
	// separately.
	std::string reading = "{Concept:" + c->concept_name + "} has {Primitive:" + type_name + "}";
	// Bound under the looked-up name from the start, so no member "has" is left behind.
	nb::object prop = new_property(c->model, reading, py_text(column), py_text(name));
	Property &p = *as_property(prop);
	p.name = name;
	p.is_concept_to_concept = false;
	// The member goes into properties and its reference into the attributes, so the next read of
	// the name is answered by ordinary lookup and this creation happens once per name.
	props_of(self)[name.c_str()] = prop;
	nb::object ref = new_property_reference(self, nb::str(name.c_str()), prop);
	generic_setattr(self, name.c_str(), ref);
	return ref;
}

// Tries the cheapest and most certain answers first: the exact declared name, the same name in
// another case, the parents, then a member made on the spot. Creation must stay last, or it would
// hide a declared or inherited member behind a guessed one.
nb::object concept_getattr(nb::handle self, const std::string &name) {
	if (refused_name(name)) {
		raise_error(PyExc_AttributeError, "Concept '" + concept_name_text(self) + "' has no attribute '" + name + "'");
	}
	nb::dict props = props_of(self);
	nb::str key(name.c_str());
	if (props.contains(key)) {
		return new_property_reference(self, key, props[key]);
	}
	// A read-only run finds what is declared, as it is written, and makes nothing: no second name
	// for a member, no member over a column the model leaves out, and so no column either.
	bool reading_only = read_only_run() != 0;
	nb::object upper = key.attr("upper")();
	for (auto [k, member] : props) {
		// With Age declared, a lookup of age matches because both upper-case to AGE. The same
		// member object is then entered under the second spelling, so both names share one column.
		if (!reading_only && nb::borrow(k).attr("upper")().equal(upper)) {
			// This inserts into the table while the loop is iterating over it, so the function has
			// to return without taking another step of the loop.
			props[key] = member;
			nb::object ref = new_property_reference(self, key, member);
			generic_setattr(self, name.c_str(), ref);
			return ref;
		}
	}
	{
		// The braces close the walk step before any member is created. An inherited member is only
		// wrapped in a new reference and is not entered on this concept, so the parents are asked
		// again on the next lookup.
		ParentWalk step("member lookup", self);
		for (nb::handle p : concept_parents(self)) {
			nb::object prop = parent_member(p, name);
			if (prop.is_valid()) {
				return new_property_reference(self, key, prop);
			}
		}
	}
	if (reading_only) {
		raise_undeclared(self, name);
	}
	// A concept gets an id on demand without a check that the column exists. As parents are asked
	// first, an inheriting concept normally receives the one its parent holds or makes.
	if (name == "id") {
		return create_member(self, name, "String", "id");
	}
	Concept *c = as_concept(self);
	// A table backed by a CTE is not probed, so there any name is accepted. Otherwise the column
	// must exist. The member is typed Float in both cases, whatever the column's real type;
	// declare the member to get another type.
	if (c->cte_backed() || real_column_exists(c->model, c->table(), key)) {
		return create_member(self, name, "Float", name);
	}
	raise_undeclared(self, name);
}

// What entity creation needs of each member: its target and whether it links two concepts.
nb::dict attributes(nb::handle self) {
	nb::dict table;
	{
		// Parents are written first so that the concept's own members, added below, replace
		// inherited entries of the same name. Among several parents the later one wins.
		ParentWalk step("attributes", self);
		for (nb::handle p : concept_parents(self)) {
			for (auto [k, v] : nb::borrow<nb::dict>(p.attr("_attributes"))) {
				table[k] = v;
			}
		}
	}
	nb::handle repr_cls = attribute_representation_type;
	nb::object concepts = model_concepts(as_concept(self)->model);
	nb::object names = primitive_type_names();
	for (auto [k, member] : props_of(self)) {
		if (member_links_concepts(member)) {
			nb::object target = text_or_none(member_target_concept_name(member));
			bool known = nb::cast<bool>(concepts.attr("__contains__")(target));
			// The target may not be declared yet, because a link can name a concept that comes
			// later. Then the entry carries the name as text instead of the concept object.
			table[k] = repr_cls(known ? nb::object(concepts[target]) : target, true);
		} else {
			nb::object type = member_target_type(member);
			nb::object mapped = type;
			// An unhashable type is shown as it is: only the display of the member is at stake.
			guard_ordinary(
			    [&] {
				    if (nb::cast<bool>(names.attr("__contains__")(type))) {
					    mapped = names[type];
				    }
			    },
			    [](nb::python_error &) {});
			table[k] = repr_cls(mapped, false);
		}
	}
	return table;
}

nb::object make_attribute_representation() {
	nb::dict ns;
	ns["__init__"] = nb::cpp_function(
	    [](nb::handle self, nb::handle target, nb::handle is_relationship) {
		    nb::setattr(self, "_target", target);
		    nb::setattr(self, "_is_relationship", is_relationship);
	    },
	    nb::is_method(), nb::name("__init__"), "target"_a.none(), "is_relationship"_a.none());
	nb::object cls = make_subclass("AttributeRepresentation",
	                               nb::handle(reinterpret_cast<PyObject *>(&PyBaseObject_Type)), ns, kHelpers);
	attribute_representation_type = cls.ptr();
	return cls;
}

// Stricter than attribute access: only a name declared in exactly this spelling is accepted, and
// any other raises KeyError. Nothing is created and no parent is searched.
nb::object concept_getitem(nb::handle self, nb::handle key) {
	if (!props_of(self).contains(key)) {
		raise_key_error(key);
	}
	return nb::getattr(self, key);
}

// -- references ---------------------------------------------------------------------------------

nb::object callable_string(nb::handle value, nb::handle ref_obj) {
	return nb::handle(callable_string_type)(value, ref_obj);
}

// The alias names the reference it belongs to, so calling it can project that reference.
nb::object make_reference(nb::handle cpt, nb::handle alias) {
	// Built in two steps because the alias must hold the finished reference. The two then point at
	// each other, a cycle that reference counting cannot free and that is left to Python's garbage
	// collector.
	nb::object ref = make_node(new ConceptReference(nb::borrow(cpt), nb::none()));
	nb::cast<ConceptReference &>(ref).alias = callable_string(alias, ref);
	return ref;
}

// The counter belongs to the model, not to the concept, so aliases differ across concepts too.
// With ref_counter at 4, Person gives Person_5 and a following City gives City_6.
nb::object automatic_alias(nb::handle self) {
	nb::object model = as_concept(self)->model;
	nb::object n = nb::getattr(model, "ref_counter") + nb::int_(1);
	nb::setattr(model, "ref_counter", n);
	return nb::str("{}_{}").attr("format")(py_text(as_concept(self)->concept_name), n);
}

// Each call makes a fresh variable with its own alias and stores the identity fields on it as
// lookup_fields. The field names are not checked against the identity scheme here.
nb::object to_identity(nb::handle self, nb::kwargs fields) {
	nb::object ref = make_reference(self, automatic_alias(self));
	nb::setattr(ref, "_auto_alias", nb::bool_(true));
	nb::setattr(ref, "lookup_fields", nb::dict(fields));
	return ref;
}

nb::object make_callable_string() {
	nb::handle str_type = reinterpret_cast<PyObject *>(&PyUnicode_Type);
	nb::dict ns;
	// A str is immutable, so its text has to be given in __new__ and cannot be set in __init__.
	// Python turns __new__ into a static method by itself only for plain Python functions, hence
	// the explicit staticmethod here.
	ns["__new__"] = nb::module_::import_("builtins")
	                    .attr("staticmethod")(nb::cpp_function(
	                        [str_type](nb::handle cls, nb::handle value, nb::handle ref_obj) {
		                        nb::object text = str_type.attr("__new__")(cls, nb::str(value));
		                        nb::setattr(text, "ref_obj", ref_obj);
		                        return text;
	                        },
	                        "cls"_a, "value"_a.none(), "ref_obj"_a.none() = nb::none()));
	// Lets ref.alias serve both as a value and as a method. With no name it returns the text
	// itself, and with one, as in ref.alias("buyer"), it gives the reference projected under that
	// name.
	ns["__call__"] = nb::cpp_function(
	    [](nb::handle self, nb::handle alias_name) -> nb::object {
		    if (alias_name.is_none()) {
			    return nb::borrow(self);
		    }
		    return make_node(new AliasedExpression(self.attr("ref_obj"), nb::borrow(alias_name)));
	    },
	    nb::is_method(), nb::name("__call__"), "alias_name"_a.none() = nb::none());
	nb::object cls = make_subclass("CallableString", str_type, ns, kHelpers);
	callable_string_type = cls.ptr();
	return cls;
}

nb::object make_callable_dict() {
	nb::handle dict_type = reinterpret_cast<PyObject *>(&PyDict_Type);
	nb::dict ns;
	ns["__init__"] = nb::cpp_function(
	    [dict_type](nb::handle self, nb::handle cpt, nb::handle initial) {
		    // The base dict is initialised empty and the owner recorded before the entries go in.
		    // The owner is what the call below compares its arguments with and whose table it
		    // syncs.
		    dict_type.attr("__init__")(self);
		    nb::setattr(self, "concept", cpt);
		    if (!initial.is_none() && truthy(initial)) {
			    self.attr("update")(initial);
		    }
	    },
	    nb::is_method(), nb::name("__init__"), "concept"_a.none(), "initial_dict"_a.none() = nb::none());
	// Re-declares the identity from members of this very concept; every argument is checked first.
	ns["__call__"] = subclass_method("__call__", [](nb::handle self, nb::args refs) {
		nb::object owner = self.attr("concept");
		// All arguments are checked before the clear below, so a member of another concept leaves
		// the present identity untouched.
		for (nb::handle r : refs) {
			if (!r.attr("concept_ref").is(owner)) {
				raise_error(PyExc_ValueError, "Cannot configure identity using property of another concept");
			}
		}
		// Calling with no arguments leaves the dict empty, and identity_scheme then falls back to
		// the parents' identity.
		self.attr("clear")();
		for (nb::handle r : refs) {
			nb::object prop = r.attr("prop_obj");
			self[r.attr("name")] = resolve_type_role(member_target_type(prop));
		}
		// The table is brought in line only after all the new keys are entered, so the sync sees
		// the complete identity.
		owner.attr("_sync_schema")();
	});
	nb::object cls = make_subclass("CallableDict", dict_type, ns, kHelpers);
	callable_dict_type = cls.ptr();
	return cls;
}

nb::object reference_getattr(nb::handle self, const std::string &name) {
	auto &r = nb::cast<ConceptReference &>(self);
	if (refused_name(name)) {
		raise_error(PyExc_AttributeError, "ConceptReference '" + nb::cast<std::string>(nb::str(r.alias)) +
		                                      "' has no attribute '" + name + "'");
	}
	nb::object cpt = r.cpt;
	nb::str key(name.c_str());
	// Fetches the member table afresh on each call, since the attribute reads on the concept below
	// may add members to it.
	auto props = [&] { return nb::borrow<nb::dict>(concept_members(cpt)); };
	// On a reference, id stands for the identity when that has a single field. If Person is
	// identified by ssn alone and has no member id, ref.id gives ref.ssn. With two or more fields,
	// or none, the concept itself is asked for id.
	if (name == "id" && !props().contains("id")) {
		nb::object scheme = as_concept(cpt) ? nb::object(identity_scheme(cpt)) : cpt.attr("get_identity_scheme")();
		if (nb::len(scheme) == 1) {
			nb::object only = nb::iter(scheme).attr("__next__")();
			// Without this test a concept identified by id whose member is not entered yet would
			// send the lookup back here without end.
			if (!only.equal(nb::str("id"))) {
				return nb::getattr(self, only);
			}
		}
		// Asked for its effect, as the concept may enter an id member. An AttributeError from here
		// reaches the caller, unlike the one from the general lookup below.
		nb::getattr(cpt, "id");
	}
	if (!props().contains(key)) {
		// The result is dropped: what counts is whether the concept entered the member, which the
		// next test reads from the table. An AttributeError only means it did not, while any other
		// failure is passed on.
		try {
			nb::getattr(cpt, key);
		} catch (nb::python_error &e) {
			if (!e.matches(PyExc_AttributeError)) {
				throw;
			}
		}
	}
	// Declared on another concept: a reference names where, before any parent is asked.
	if (!props().contains(key)) {
		nb::object model = as_concept(cpt) ? as_concept(cpt)->model : attr_or(cpt, "model", nb::none());
		if (!model.is_none() && nb::len(find_sibling_property_concepts(model, cpt, key)) > 0) {
			raise_undeclared(cpt, name);
		}
	}
	if (props().contains(key)) {
		return new_property_reference(self, key, props()[key]);
	}
	// declare_concept copies the parents' members when a concept is declared, so this mainly
	// serves members a parent gained afterwards.
	for (nb::handle p : concept_parents(cpt)) {
		nb::object prop = parent_member(p, name);
		if (prop.is_valid()) {
			return new_property_reference(self, key, prop);
		}
	}
	raise_undeclared(cpt, name);
}

// -- declaration --------------------------------------------------------------------------------

void declare_concept(nb::handle self, Concept &c);

void concept_init(Concept *raw, nb::object model, nb::object name, nb::object table_name, nb::object identify_by,
                  nb::object extends, nb::object includes_type, nb::object partition_by, nb::object partitions,
                  nb::object sync) {
	// The memory comes from the binding layer without a constructed object in it, so the
	// constructor is run in place first. declare_constructed_concept expects an object that has
	// already been constructed.
	new (raw) Concept();
	declare_constructed_concept(raw, std::move(model), std::move(name), std::move(table_name), std::move(identify_by),
	                            std::move(extends), std::move(includes_type), std::move(partition_by),
	                            std::move(partitions), std::move(sync));
}

} // namespace

void concept_sync_schema(nb::handle self) {
	// The model is marked before the table is synced, in the same order as in declare_concept.
	mark_schema_dirty(as_concept(self)->model);
	sync_concept_table(self);
}

// Goes straight to the rules of __getattr__ and skips ordinary attribute lookup, so refused names
// raise here even where the concept has a real attribute of that name.
nb::object concept_member(nb::handle cpt, const std::string &name) {
	return concept_getattr(cpt, name);
}

nb::object reference_member(nb::handle ref, const std::string &name) {
	return reference_getattr(ref, name);
}

nb::object concept_ref(nb::handle self, nb::handle alias) {
	// A given alias is used as it stands: it does not advance the model's counter, and the
	// reference is not marked _auto_alias.
	if (!alias.is_none()) {
		return make_reference(self, alias);
	}
	nb::object ref = make_reference(self, automatic_alias(self));
	nb::setattr(ref, "_auto_alias", nb::bool_(true));
	return ref;
}

void declare_constructed_concept(Concept *raw, nb::object model, nb::object name, nb::object table_name,
                                 nb::object identify_by, nb::object extends, nb::object includes_type,
                                 nb::object partition_by, nb::object partitions, nb::object sync) {
	nb::handle self = nb::find(raw);
	// Ready before any Python code sees it: a failure past registration leaves a usable concept.
	nb::inst_mark_ready(self);
	Concept &c = *raw;
	c.model = model;
	c.concept_name = text_value(name, "name");
	// Only a non-empty string counts as a table name. Otherwise the concept name is lower-cased,
	// so OrderLine is stored in orderline.
	c.table_name = (nb::isinstance<nb::str>(table_name) && nb::len(table_name) > 0)
	                   ? text_value(table_name, "table_name")
	                   : text_of(py_text(c.concept_name).attr("lower")());
	// Checked before the concept enters the model's registry, so a refused declaration leaves
	// nothing there to remove.
	check_concept_declaration(c.concept_name, c.table_name, identify_by);
	// The identity dict keeps a handle on the concept, which is why the object had to be marked
	// ready earlier. An omitted identity becomes an empty dict that can still be called to declare
	// one later.
	c.identify_by =
	    nb::handle(callable_dict_type)(self, truthy(identify_by) ? nb::object(identify_by) : nb::object(nb::dict()));
	c.extends = truthy(extends) ? extends : nb::object(nb::list());
	c.identity_includes_type = truthy(includes_type);
	c.partition_by = partition_by;
	c.partitions = truthy(partitions) ? partitions : nb::object(nb::dict());
	c.properties = nb::dict();
	c.synced = truthy(sync);
	nb::object concepts = model.attr("_concepts");
	nb::str key = py_text(c.concept_name);
	// Registration comes after every field has a usable value and before the declaration's
	// remaining work, which reads the registry and skips this concept by identity.
	concepts[key] = self;
	try {
		declare_concept(self, c);
	} catch (...) {
		// A declaration that failed is not kept: declaring the concept again starts afresh. The
		// failure being raised is what the caller sees, not one the removal may meet.
		try {
			// The entry is removed only if it is still this object, so a concept entered under the
			// same name in the meantime is kept.
			if (nb::handle(concepts.attr("get")(key)).is(self)) {
				concepts.attr("pop")(key);
			}
		} catch (nb::python_error &) {
		}
		throw;
	}
}

namespace {

// Everything a concept's declaration does once it is entered in its model.
void declare_concept(nb::handle self, Concept &c) {
	nb::object model = c.model;

	nb::dict props = props_of(self);
	// Inherited members are entered as the same objects, not copies. A name already present is
	// left alone, so with several parents the first one that declares it wins.
	for (nb::handle p : concept_parents(self)) {
		nb::object parent_props = concept_members(p);
		if (parent_props.is_none()) {
			continue;
		}
		for (auto [k, member] : dict_copy(parent_props)) {
			if (!props.contains(k)) {
				enter_member(self, k, member);
			}
		}
	}
	// The concept's own table is synced before the inherited members, which are then synced with
	// this concept as owner so that their storage exists here as well. An unsynced concept skips
	// both.
	if (c.synced) {
		mark_schema_dirty(model);
		sync_concept_table(self);
		for (nb::handle p : concept_parents(self)) {
			nb::object parent_props = concept_members(p);
			if (parent_props.is_none()) {
				continue;
			}
			for (nb::handle member : nb::list(parent_props.attr("values")())) {
				sync_member(member, self);
			}
		}
	}
	std::set<std::string> ancestors = ancestor_names(self);
	// A key column that another concept's link keeps on an ancestor's table is read from this
	// concept's table as well; the ancestors' own links came with their members above.
	auto keeps_key_on_ancestor = [&](nb::handle other, nb::handle member, const std::optional<std::string> &target) {
		// For example, Employee extends Person, and City has a link whose key column sits on
		// Person's table. Declaring Employee syncs City's link again, so the column is available
		// for employees too.
		Concept *holder = as_concept(other);
		return c.synced && target && ancestors.count(*target) && !(holder && ancestors.count(holder->concept_name)) &&
		       keeps_key_column_on_target(member);
	};
	// Only the concepts holding a link to this concept, or to an ancestor, can have one to sync.
	std::set<std::string> targets = c.synced ? ancestors : std::set<std::string>();
	targets.insert(c.concept_name);
	nb::object registry = model_concepts(model);
	// Without a result from the index, the whole registry is walked instead. The tests inside the
	// loop decide in either case, so the index only saves work.
	std::optional<nb::list> holders = link_holders(registry, targets);
	for (nb::handle other : holders ? *holders : table_values(registry)) {
		if (other.is(self)) {
			continue;
		}
		nb::object other_props = concept_members(other);
		if (other_props.is_none()) {
			continue;
		}
		for (nb::handle member : nb::list(other_props.attr("values")())) {
			if (!member_links_concepts(member)) {
				continue;
			}
			std::optional<std::string> target = member_target_concept_name(member);
			// A link may have been declared before its target existed. Now that the concept has
			// that name, the link can be synced with its real target. A link without a known
			// target name matches neither test.
			if (target == c.concept_name || keeps_key_on_ancestor(other, member, target)) {
				sync_member(member, other);
			}
		}
	}
	// Identity fields become ordinary members, entered last and without a check for an existing
	// name, so an identity field replaces an inherited member of the same name. The snapshot keeps
	// the loop independent of changes to identify_by.
	for (auto [key, kind] : dict_copy(c.identify_by)) {
		bool to_concept = as_concept(kind) != nullptr;
		std::string key_text = text_value(key, "identify_by key");
		// For Person identified by id of type Integer the reading is {Concept:Person} has
		// {Primitive:Integer:id}. When the kind is a concept, the second part names it instead, as
		// in {Concept:City:home}.
		std::string reading = "{Concept:" + c.concept_name + "} has {" +
		                      (to_concept ? "Concept:" + concept_name_text(kind)
		                                  : "Primitive:" + text_of(as_type(kind) ? as_type(kind)->name.get()
		                                                                         : nb::object(kind.attr("name")))) +
		                      ":" + key_text + "}";
		nb::object prop = new_property(model, reading, key);
		Property &member = *as_property(prop);
		member.name = key_text;
		member.is_concept_to_concept = to_concept;
		props[key] = prop;
		enter_member(self, key, prop);
	}
}

// The whole declaration under the connection's statement lock: two threads declaring at once
// never see each other's half-made concepts or take each other's column reads.
void concept_init_locked(Concept *raw, nb::object model, nb::object name, nb::object table_name, nb::object identify_by,
                         nb::object extends, nb::object includes_type, nb::object partition_by, nb::object partitions,
                         nb::object sync) {
	// The connection is taken from model before the next statement moves model away, so these two
	// statements cannot change places.
	LibraryWork work(model_con(model), "the declaration of a concept");
	concept_init(raw, std::move(model), std::move(name), std::move(table_name), std::move(identify_by),
	             std::move(extends), std::move(includes_type), std::move(partition_by), std::move(partitions),
	             std::move(sync));
	// Reached only when the declaration succeeded; an exception leaves the scope without this
	// call.
	work.done();
}

// Lets a concept be written inside a reading through Python's string formatting: Person gives
// {Concept:Person}, and Person with the format spec buyer gives {Concept:Person:buyer}.
nb::object concept_format(nb::handle self, const std::string &spec) {
	std::string text = "{Concept:" + concept_name_text(self);
	if (!spec.empty()) {
		text += ":" + spec;
	}
	return nb::str((text + "}").c_str());
}

} // namespace

nb::object callable_string_of(nb::handle value, nb::handle ref_obj) {
	return callable_string(value, ref_obj);
}

bool is_concept_class_instance(nb::handle value) {
	return is_instance_of(value, kModule, "Concept");
}

bool is_concept_reference_class_instance(nb::handle value) {
	return is_instance_of(value, kModule, "ConceptReference");
}

nb::object new_concept_reference(nb::handle cpt, nb::handle alias) {
	// Made by calling the class found on the module, unlike make_reference, which constructs the
	// node directly.
	return module_attr(kModule, "ConceptReference")(cpt, alias);
}

ParentWalk::ParentWalk(const char *walk, nb::handle cpt) : guard_("walk over concept parents") {
	auto &p = walk_path();
	// Both the walk and the concept must match, because one walk may legitimately start another
	// over the same concept, for instance labels inside a member lookup.
	auto on_path = [&](const WalkStep &s) { return s.walk == walk && s.cpt == cpt.ptr(); };
	if (std::find_if(p.begin(), p.end(), on_path) != p.end()) {
		// The message starts at the first visit of the repeated concept and leaves out steps of
		// other walks. If A extends B and B extends A, it ends in A -> B -> A.
		std::string names;
		bool on = false;
		for (const WalkStep &s : p) {
			on = on || on_path(s);
			if (on && s.walk == walk) {
				names += concept_name_text(s.cpt) + " -> ";
			}
		}
		names += concept_name_text(cpt);
		raise_error(PyExc_ValueError, "the parents of concept " +
		                                  nb::cast<std::string>(nb::repr(nb::str(concept_name_text(cpt).c_str()))) +
		                                  " form a cycle: " + names);
	}
	// Pushed last, after the check. When the constructor throws, the destructor does not run, so
	// nothing may be on the path by then.
	p.push_back({walk, cpt.ptr()});
}

ParentWalk::~ParentWalk() {
	// Removes the newest step without looking at it, so steps have to close in reverse order of
	// opening. Keep them as local variables and do not store them.
	walk_path().pop_back();
}

Concept *as_concept(nb::handle h) {
	return bound_instance<Concept>(h);
}

std::string concept_name_text(nb::handle cpt) {
	if (Concept *c = as_concept(cpt)) {
		return c->concept_name;
	}
	return text_of(attr_or(cpt, "_concept_name", nb::str("?")));
}

nb::object concept_members(nb::handle cpt) {
	// Gives the live table, not a copy, so callers that run Python code while iterating take a
	// snapshot first. An object without properties gives None, which callers must test for.
	if (Concept *c = as_concept(cpt)) {
		return c->properties;
	}
	nb::object props = generic_attr_opt(cpt, "properties");
	return props.is_valid() ? props : nb::none();
}

nb::list concept_parents(nb::handle cpt) {
	nb::object extends;
	if (Concept *c = as_concept(cpt)) {
		extends = c->extends;
	} else {
		extends = generic_attr_opt(cpt, "extends");
	}
	// A new list each time, so a caller can iterate safely while extends changes. A missing or
	// None extends gives an empty list, and callers need no test.
	nb::list out;
	if (extends.is_valid() && !extends.is_none()) {
		for (nb::handle p : extends) {
			out.append(p);
		}
	}
	return out;
}

bool concept_is_cte_backed(nb::handle cpt) {
	if (Concept *c = as_concept(cpt)) {
		return c->cte_backed();
	}
	return truthy(attr_or(cpt, "_is_cte_backed", nb::bool_(false)));
}

void enter_member(nb::handle cpt, nb::handle name, nb::handle member) {
	// The name is checked before anything is written, so a refused name leaves both the table and
	// the attribute as they were.
	check_member_name(name, concept_name_text(cpt));
	nb::object props = concept_members(cpt);
	if (props.is_none()) {
		props = cpt.attr("properties");
	}
	props[name] = member;
	// A reference is assigned, not the member, so the concept's __setattr__ stores it without
	// binding the member again. An inherited member thus keeps the binding it already has.
	nb::setattr(cpt, name, new_property_reference(cpt, name, member));
}

// Remembers what a name held in the two places enter_member writes, the member table and the
// instance dict. An invalid object records that the name was absent, which restore must tell apart
// from a stored value.
MemberSlot::MemberSlot(nb::handle cpt, nb::handle name) : cpt_(nb::borrow(cpt)), name_(nb::borrow(name)) {
	nb::object props = concept_members(cpt);
	if (PyDict_Check(props.ptr())) {
		if (PyObject *m = PyDict_GetItemWithError(props.ptr(), name.ptr())) {
			member_ = nb::borrow(m);
		}
	}
	// Reads the instance dict directly, because an ordinary attribute read could reach __getattr__
	// and create the very member whose absence is being recorded.
	if (PyObject **dict = _PyObject_GetDictPtr(cpt.ptr()); dict && *dict) {
		if (PyObject *a = PyDict_GetItemWithError(*dict, name.ptr())) {
			attribute_ = nb::borrow(a);
		}
	}
	PyErr_Clear();
}

void MemberSlot::restore() {
	// The failure being raised is what the caller sees, not one the restoring may meet.
	try {
		nb::object props = concept_members(cpt_);
		if (PyDict_Check(props.ptr())) {
			if (member_.is_valid()) {
				// What was there goes back, and what was absent is deleted. A failed deletion is
				// cleared, since the name may never have been entered.
				PyDict_SetItem(props.ptr(), name_.ptr(), member_.ptr());
			} else if (PyDict_DelItem(props.ptr(), name_.ptr()) != 0) {
				PyErr_Clear();
			}
		}
		if (PyObject **dict = _PyObject_GetDictPtr(cpt_.ptr()); dict && *dict) {
			if (attribute_.is_valid()) {
				PyDict_SetItem(*dict, name_.ptr(), attribute_.ptr());
			} else if (PyDict_DelItem(*dict, name_.ptr()) != 0) {
				PyErr_Clear();
			}
		}
	} catch (nb::python_error &) {
	}
	PyErr_Clear();
}

nb::dict identity_scheme(nb::handle self) {
	Concept *c = as_concept(self);
	if (!c) {
		return dict_copy(self.attr("get_identity_scheme")());
	}
	nb::dict merged;
	// An identity of its own replaces the parents' identity as a whole and is not merged with it.
	// Only a concept without one collects the fields of its parents.
	if (truthy(c->identify_by)) {
		for (auto [k, v] : nb::borrow<nb::dict>(c->identify_by)) {
			merged[k] = v;
		}
	} else {
		ParentWalk step("identity scheme", self);
		for (nb::handle p : concept_parents(self)) {
			for (auto [k, v] : identity_scheme(p)) {
				// Later parents override earlier ones field by field. If the first parent gives id
				// as Integer and the second gives id as String and code, the result has id as
				// String plus code.
				merged[k] = v;
			}
		}
	}
	nb::dict out;
	for (auto [k, v] : merged) {
		out[k] = resolve_type_role(v);
	}
	return out;
}

void check_property_name_not_reserved(nb::handle name, const std::optional<std::string> &concept_name) {
	if (!nb::isinstance<nb::str>(name)) {
		return;
	}
	std::string n = nb::cast<std::string>(name);
	// The comparison is exact, so model is refused while Model passes. Names that are not strings
	// were let through above without a check.
	if (std::none_of(std::begin(kReserved), std::end(kReserved), [&](const char *r) { return n == r; })) {
		return;
	}
	std::string place = concept_name && !concept_name->empty() ? " on " + repr_text(py_text(*concept_name)) : "";
	std::string r = repr_text(name);
	raise_error(PyExc_ValueError,
	            r + " is reserved" + place +
	                " -- it collides with a Concept's own structural attribute (e.g. Concept.model, the concept's "
	                "back-reference to its owning Model) and assigning a Property/Relationship to it would silently "
	                "break every later use of that attribute across the whole model, not just this property. Use a "
	                "different member name, e.g. " +
	                n + "_, with column_name=" + r + " to keep the real column name.");
}

// Through the connection's column cache: member lookup probes a column for every name that is
// not a declared member, and each declared property probes its own.
bool real_column_exists(nb::handle model, const std::string &table_name, nb::handle column_name) {
	// An empty table name has no column to find, so it is answered without asking the database.
	if (table_name.empty()) {
		return false;
	}
	return column_exists(model, py_text(table_name), column_name);
}

void bind_concepts(nb::module_ &root) {
	nb::module_ helpers = submodule(kHelpers);
	nb::set block;
	for (const char *b : kBlocklist) {
		block.add(nb::str(b));
	}
	nb::set reserved;
	for (const char *r : kReserved) {
		reserved.add(nb::str(r));
	}
	helpers.attr("CONCEPT_ATTRIBUTE_BLOCKLIST") = nb::frozenset(block);
	helpers.attr("_RESERVED_CONCEPT_INSTANCE_ATTRIBUTES") = nb::frozenset(reserved);
	helpers.def(
	    "check_property_name_not_reserved",
	    [](nb::handle name, nb::handle concept_name) {
		    check_property_name_not_reserved(
		        name, nonempty(concept_name) ? std::optional<std::string>(text_of(concept_name)) : std::nullopt);
	    },
	    "name"_a.none(), "concept_name"_a.none() = nb::none());
	helpers.def(
	    "_real_column_exists",
	    [](nb::handle model, nb::handle table, nb::handle column) {
		    return nonempty(table) && real_column_exists(model, text_of(table), column);
	    },
	    "model"_a, "table_name"_a.none(), "column_name"_a.none());

	// callable_string_type and callable_dict_type are set by these calls. They must run before any
	// reference or concept is constructed, because both constructors call those classes.
	helpers.attr("CallableString") = make_callable_string();
	helpers.attr("CallableDict") = make_callable_dict();
	helpers.attr("AttributeRepresentation") = make_attribute_representation();
	bind_entity_creation(helpers);
	nb::class_<ConceptReference, BaseExpression> ref(helpers, "ConceptReference",
	                                                 nb::type_slots(gc_slots<ConceptReference>()));
	ref.def(
	       "__init__",
	       [](ConceptReference *r, nb::object cpt, nb::object alias) {
		       // The object is made with an empty alias and marked ready first, because the alias
		       // has to hold the Python object of this very reference.
		       new (r) ConceptReference(std::move(cpt), nb::none());
		       nb::handle self = nb::find(r);
		       nb::inst_mark_ready(self);
		       r->alias = callable_string(alias, self);
	       },
	       "concept"_a.none(), "alias"_a.none())
	    .def_prop_rw(
	        "is_optional", [](const ConceptReference &r) { return r.is_optional; },
	        [](nb::handle self, nb::handle value) { nb::cast<ConceptReference &>(self).is_optional = truthy(value); },
	        nb::arg("value").none())
	    .def("optional",
		     [](nb::handle self) {
		         nb::cast<ConceptReference &>(self).is_optional = true;
		         return nb::borrow(self);
	         })
	    .def_rw("concept", &ConceptReference::cpt, nb::arg("value").none())
	    .def_rw("alias", &ConceptReference::alias, nb::arg("value").none())
	    .def("__getattr__", &reference_getattr)
	    .def("__getitem__", [](nb::handle self, const std::string &key) { return reference_getattr(self, key); })
	    .def("__repr__", [](ConceptReference &r) { return r.alias; })
	    .def("__str__", [](ConceptReference &r) { return r.alias; });

	nb::module_ m = submodule(kModule);
	nb::class_<Concept, BaseExpression> cls(m, "Concept", nb::type_slots(gc_slots<Concept>()));
	cls.def("__init__", &concept_init_locked, "model"_a, "name"_a, "table_name"_a.none() = nb::none(),
	        "identify_by"_a.none() = nb::none(), "extends"_a.none() = nb::none(),
	        "identity_includes_type"_a.none() = false, "partition_by"_a.none() = nb::none(),
	        "partitions"_a.none() = nb::none(), "sync"_a.none() = true);
	open_field(cls, "model", &Concept::model);
	cls.def_prop_rw(
	    "_concept_name", [](Concept &c) { return c.concept_name; },
	    [](Concept &c, nb::handle value) {
		    // The same two steps as a rename through __setattr__, so setting _concept_name
		    // directly is noted as a change as well.
		    c.concept_name = text_value(value, "_concept_name");
		    note_declaration_change();
	    },
	    nb::arg("value").none());
	optional_text_field(cls, "table_name", &Concept::table_name);
	open_field(cls, "identify_by", &Concept::identify_by);
	noted_open_field(cls, "extends", &Concept::extends);
	flag_field(cls, "_identity_includes_type", &Concept::identity_includes_type);
	open_field(cls, "partition_by", &Concept::partition_by);
	open_field(cls, "partitions", &Concept::partitions);
	noted_open_field(cls, "properties", &Concept::properties);
	flag_field(cls, "_synced", &Concept::synced);
	absent_flag_field(cls, "_is_cte_backed", &Concept::is_cte_backed);
	absent_flag_field(cls, "_is_concept_union", &Concept::is_concept_union);
	absent_flag_field(cls, "_table_pre_existed", &Concept::table_pre_existed);
	// Read-only here because assignments to name are handled in concept_setattr before they could
	// reach this property.
	cls.def_prop_ro("name", &name_of)
	    .def_prop_ro("_attributes", &attributes)
	    .def("get_identity_scheme", &identity_scheme,
		     "The identity fields and their types, the concept's own or else its parents': "
		     "Person.get_identity_scheme() gives {\"id\": Integer}.")
	    .def("get_identity_includes_type", &identity_includes_type,
		     "True when identities of this concept (or a parent) carry the concept's type: "
		     "Employee.get_identity_includes_type().")
	    .def("get_labels", &labels,
		     "The concept's name followed by its ancestors' names, each once: Employee.get_labels() gives "
		     "[\"Employee\", \"Person\"].")
	    .def("__setattr__", &concept_setattr, "name"_a, "value"_a.none())
	    .def("__getattr__", &concept_getattr)
	    .def("__getitem__", &concept_getitem)
	    .def("__str__", [](nb::handle self) { return concept_format(self, ""); })
	    .def(
	        "__format__", [](nb::handle self, const std::string &spec) { return concept_format(self, spec); },
	        "format_spec"_a)
	    .def("ref", &concept_ref, "alias"_a.none() = nb::none(),
		     "A new variable of the concept, under alias when given: a, b = Person.ref(), Person.ref(\"b\").")
	    .def("to_identity", &to_identity,
		     "A variable bound to the entity with the given identity fields: Person.to_identity(id=7).")
	    .def("lookup", &to_identity,
		     "A variable bound to the entity with the given identity fields (as to_identity): Person.lookup(id=7).")
	    .def("new", &concept_new,
		     "An entity of the concept made from its fields (a dict or keywords; undeclared ones become String "
		     "members), for define and loads: model.define_facts(Person.new(id=1, name=\"Ada\")).")
	    .def("__call__", &concept_call, "arg"_a.none())
	    .def(
	        "require",
	        [](nb::handle self, nb::handle condition, nb::handle name) {
		        // Without a name, a requirement on Person is called Person_requirement. Further
		        // requirements on the same concept need names of their own to be told apart.
		        nb::object n = name.is_none() ? nb::object(py_text(as_concept(self)->concept_name + "_requirement"))
				                              : nb::borrow(name);
		        as_concept(self)->model.attr("require")(n, condition);
		        return nb::borrow(self);
	        },
	        "condition"_a.none(), "name"_a.none() = nb::none(),
	        "Declares a requirement on the concept (named <Concept>_requirement unless given) and returns the concept: "
	        "Person.require(Person.age >= 0).")
	    .def("_sync_schema", &concept_sync_schema);
	// These are the same class objects as on the helper module, not second bindings, so instance
	// checks agree whichever module a caller imports from.
	m.attr("ConceptReference") = ref;
	m.attr("CallableString") = helpers.attr("CallableString");
	m.attr("CallableDict") = helpers.attr("CallableDict");
	m.attr("AttributeRepresentation") = helpers.attr("AttributeRepresentation");
	// Read from the helper module, so bind_entity_creation has to run before this loop.
	for (const char *name : {"EntityCreation", "PropertyFact", "RelationshipFact"}) {
		m.attr(name) = helpers.attr(name);
	}
	m.attr("__all__") = nb::make_tuple("Concept", "RelationshipFact", "PropertyFact", "EntityCreation",
	                                   "CallableString", "ConceptReference", "AttributeRepresentation", "CallableDict");
}

} // namespace kelvo
