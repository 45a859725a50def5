// What a member reference (PropertyReference of kelvo_duckdb.expression) does beyond its fields:
// its navigation into target concepts, the attribute-read rule, `ref` and the path-pattern builders,
// and the resolution of navigated endpoints of relationship calls.
#include "kelvo/language/schema/member_reference.hpp"

#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/state/model_state.hpp"
#include "kelvo/common/state/read_only_run.hpp"
#include "kelvo/language/expr/concept_reference.hpp"
#include "kelvo/language/expr/nodes.hpp"
#include "kelvo/language/expr/property_reference.hpp"
#include "kelvo/language/expr/schema_hooks.hpp"
#include "kelvo/language/paths/rpq_patterns.hpp"
#include "kelvo/language/schema/concept.hpp"
#include "kelvo/language/schema/kind.hpp"
#include "kelvo/language/schema/member_fields.hpp"
#include "kelvo/language/schema/relationship.hpp"

#include <string_view>

namespace kelvo {

namespace {

// Names of the reference's own methods that a target concept may also use for a member.
// get_attribute lets the target's member win for these, and the binding publishes the same list to
// Python, so a change here alters both.
constexpr const char *kShadowedMethods[] = {"star", "repeat", "as_bool", "ref",    "plus",
                                            "opt",  "isin",   "alias",   "not_in", "label"};

// The view points into the buffer owned by the str object and is valid only while that object
// lives. Anything that is not text gives an empty view, which matches none of the names compared
// here.
std::string_view text_view(nb::handle h) {
	if (!PyUnicode_Check(h.ptr())) {
		return {};
	}
	Py_ssize_t size = 0;
	const char *data = PyUnicode_AsUTF8AndSize(h.ptr(), &size);
	if (!data) {
		PyErr_Clear(); // a lone surrogate has no UTF-8 form; no name of ours holds one
		return {};
	}
	return {data, static_cast<size_t>(size)};
}

bool is_shadowed_method(std::string_view name) {
	for (const char *each : kShadowedMethods) {
		if (name == each) {
			return true;
		}
	}
	return false;
}

// mapping[key] when the key is there; an invalid object for KeyError or a None mapping.
nb::object item_opt(nb::handle mapping, nb::handle key) {
	if (mapping.is_none()) {
		return {};
	}
	// Goes through the general item protocol, so mappings other than dict work. Errors other than
	// KeyError, such as TypeError for an unhashable key, pass on to the caller.
	PyObject *value = PyObject_GetItem(mapping.ptr(), key.ptr());
	if (value) {
		return nb::steal(value);
	}
	if (!PyErr_ExceptionMatches(PyExc_KeyError)) {
		throw nb::python_error();
	}
	PyErr_Clear();
	return {};
}

// `key in mapping`, a None mapping holding nothing.
bool has_key(nb::handle mapping, nb::handle key) {
	if (mapping.is_none()) {
		return false;
	}
	return contains(mapping, key);
}

// The instance's own attribute, never navigation.
nb::object own_attr_or_none(nb::handle self, const char *name) {
	nb::object value = generic_attr_opt(self, name);
	return value.is_valid() ? value : nb::none();
}

// For the bound methods, which need a real PropertyReference: the cast throws on another object,
// where as_property_reference gives null.
PropertyReference &reference(nb::handle self) {
	return nb::cast<PropertyReference &>(self);
}

// The model's concept named `name`, or None.
nb::object concept_named(nb::handle model, nb::handle name) {
	nb::object found = item_opt(model_concepts(model), name);
	return found.is_valid() ? found : nb::none();
}

void set_attr(nb::handle obj, const char *name, nb::handle value) {
	if (PyObject_SetAttrString(obj.ptr(), name, value.ptr()) != 0) {
		throw nb::python_error();
	}
}

// The declaration of `name` on `target` or on one of its direct parents; invalid when none.
nb::object declared_member(nb::handle target, nb::handle name) {
	nb::object own = item_opt(concept_members(target), name);
	if (own.is_valid()) {
		return own;
	}
	// The first parent in order that declares the name wins, after the concept's own declaration
	// has had its chance.
	for (nb::handle parent : concept_parents(target)) {
		nb::object inherited = item_opt(concept_members(parent), name);
		if (inherited.is_valid()) {
			return inherited;
		}
	}
	return {};
}

// A missing target name, model or concept gives false instead of an error, because get_attribute
// asks this in the middle of a plain attribute read. It is also bound as a Python method.
bool target_declares_property(nb::handle self, nb::handle name) {
	PropertyReference &ref = reference(self);
	std::optional<std::string> target_text = member_target_concept_name(ref.prop_obj);
	if (!target_text || target_text->empty()) {
		return false;
	}
	nb::str target_name(target_text->c_str());
	nb::object model = get_model(ref.concept_ref);
	if (model.is_none()) {
		return false;
	}
	nb::object target = concept_named(model, target_name);
	if (target.is_none()) {
		return false;
	}
	return declared_member(target, name).is_valid();
}

// Whether a module on the current Python stack is the compiler side of the library, which
// needs the reference's own attributes.
bool is_compiler_side(std::string_view name) {
	// 13 and 21 are the lengths of "kelvo_duckdb." and "kelvo_duckdb.compiler". Modules below the
	// compiler package match by that prefix, while kelvo_duckdb.query has to match in full. A name
	// shorter than the prefix just compares unequal.
	if (name.substr(0, 13) != "kelvo_duckdb.") {
		return false;
	}
	auto has = [&](std::string_view part) { return name.find(part) != std::string_view::npos; };
	return name.substr(0, 21) == "kelvo_duckdb.compiler" || has("ast_serializer") || name == "kelvo_duckdb.query" ||
	       has("path_rewrite") || has("graph_rewrite");
}

// Walks from the innermost Python frame outwards, and one compiler-side module at any depth is
// enough. The cost grows with the depth of the stack, so get_attribute asks this last.
bool read_is_internal() {
	PyFrameObject *top = PyEval_GetFrame(); // borrowed
	// The top frame is borrowed and the outer ones arrive as new references. Taking a reference to
	// the first lets the loop release them all in the same way.
	nb::object frame = top ? nb::borrow(reinterpret_cast<PyObject *>(top)) : nb::object();
	while (frame.is_valid()) {
		auto *f = reinterpret_cast<PyFrameObject *>(frame.ptr());
		nb::object globals = nb::steal(PyFrame_GetGlobals(f));
		// The name is borrowed from the globals, which the object above keeps alive. A frame
		// without __name__ is passed over.
		PyObject *name = PyDict_Check(globals.ptr()) ? PyDict_GetItemString(globals.ptr(), "__name__") : nullptr;
		if (name && is_compiler_side(text_view(name))) {
			return true;
		}
		PyFrameObject *outer = PyFrame_GetBack(f); // new reference
		frame = outer ? nb::steal(reinterpret_cast<PyObject *>(outer)) : nb::object();
	}
	return false;
}

// Navigation through the class, so a subclass's own __getattr__ is the one run.
nb::object navigate_via_class(nb::handle self, nb::handle name) {
	return nb::handle(reinterpret_cast<PyObject *>(Py_TYPE(self.ptr()))).attr("__getattr__")(self, name);
}

nb::object get_attribute(nb::handle self, nb::handle name) {
	std::string_view text = text_view(name);
	PropertyReference *ref = as_property_reference(self);
	if (ref && (text == "name" || is_shadowed_method(text))) {
		nb::object prop = ref->prop_obj;
		// The tests run from cheap to costly, and `name` skips the declaration test. If the
		// navigation then ends in an AttributeError, the ordinary read below takes over.
		if (truthy(prop) && member_links_concepts(prop) && (text == "name" || target_declares_property(self, name)) &&
		    !read_is_internal()) {
			try {
				return navigate_via_class(self, name);
			} catch (nb::python_error &e) {
				// The target declares no such member after all: the reference's own attribute answers.
				if (!e.matches(PyExc_AttributeError)) {
					throw;
				}
			}
		}
	}
	// When this raises AttributeError, Python goes on to __getattr__, which is navigate; that is
	// how names the reference does not hold become members of the target.
	PyObject *value = PyObject_GenericGetAttr(self.ptr(), name.ptr());
	if (!value) {
		throw nb::python_error();
	}
	return nb::steal(value);
}

void set_attribute(nb::handle self, nb::handle name, nb::handle value) {
	// The semiring is also set on the declaration, which references to the same member share, so
	// setting it through one reference reaches beyond that reference.
	if (text_is(name, "semiring")) {
		nb::object prop = reference(self).prop_obj;
		if (truthy(prop)) {
			set_attr(prop, "semiring", value);
		}
	}
	// The generic setter is needed because this function is the class's __setattr__; an ordinary
	// attribute write on self would come straight back here.
	if (PyObject_GenericSetAttr(self.ptr(), name.ptr(), value.ptr()) != 0) {
		throw nb::python_error();
	}
}

// The concept reference standing for the member's target instance over `target`.
nb::object choose_target_reference(nb::handle self, nb::handle target) {
	PropertyReference &ref = reference(self);
	// A read-only run records no traversal on a concept (member_reference_call_forms.cpp), so what
	// one holds from before the run is not the run's.
	nb::object recorded = read_only_run() != 0 && as_concept(ref.concept_ref)
	                          ? nb::none()
	                          : attr_or(ref.concept_ref, "_traversed_targets", nb::none());
	// A target recorded under the member's name comes before the reference's own active_target. A
	// recorded None is a valid object, so it does not fall back to active_target but leads to a
	// new reference below; reset_traversal_cache depends on this.
	nb::object candidate = item_opt(recorded, ref.name_);
	if (!candidate.is_valid()) {
		candidate = own_attr_or_none(self, "active_target");
	}
	// Where a tuple was stored, its first element stands for the target.
	if (PyTuple_Check(candidate.ptr()) && PyTuple_GET_SIZE(candidate.ptr()) > 0) {
		candidate = nb::borrow(PyTuple_GET_ITEM(candidate.ptr(), 0));
	}
	if (candidate.is_none()) {
		return build_concept_ref(target);
	}
	// Something that is not a reference but offers `ref`, such as a concept, is wrapped in a new
	// reference; other candidates are used as they are.
	if (!is_concept_reference_object(candidate) && attr_opt(candidate, "ref").is_valid()) {
		return build_concept_ref(candidate);
	}
	return candidate;
}

nb::object navigated_member(nb::handle self, nb::handle target_ref, nb::handle name, nb::handle declaration) {
	nb::object result = new_property_reference(target_ref, name, declaration);
	set_attr(result, "relationship_path", self);
	return result;
}

// Resolves a name read on a member in a fixed order: table_name, mirrored predictions, the
// relationship's own properties, then the members of the target concept. It runs when the ordinary
// lookup fails, and also directly from get_attribute for the names that a target may shadow.
nb::object navigate(nb::handle self, nb::handle name) {
	WalkGuard guard(" while navigating a member reference");
	PropertyReference &ref = reference(self);
	nb::object prop = ref.prop_obj;

	// A join table's name is preferred, then a table_name on the declaration, then that of the
	// declaration's concept. If none is found, the name goes on as an ordinary member name.
	if (text_is(name, "table_name")) {
		if (Relationship *r = as_relationship(prop)) {
			if (JoinTable *j = as_join_table(r->mapped_to)) {
				return nb::str(j->table_name.c_str());
			}
		}
		if (nb::object table = attr_opt(prop, "table_name"); table.is_valid()) {
			return table;
		}
		if (nb::object owner = attr_opt(prop, "concept"); owner.is_valid()) {
			if (nb::object table = attr_opt(owner, "table_name"); table.is_valid()) {
				return table;
			}
		}
	}

	// Reading `score` on a member called predictions looks for `predictions_score` on the source
	// concept. The result keeps the short name and hangs on the source reference, so no
	// relationship_path is set; without such a declaration the search goes on.
	if (text_is(ref.name_, "predictions") && PyUnicode_Check(name.ptr())) {
		nb::object src = attr_opt(ref.concept_ref, "concept");
		if (!src.is_valid()) {
			src = ref.concept_ref;
		}
		nb::object mirrored = nb::str("predictions_") + nb::borrow(name);
		nb::object declaration = item_opt(concept_members(src), mirrored);
		if (declaration.is_valid()) {
			return new_property_reference(ref.concept_ref, name, declaration);
		}
	}

	// A relationship's own property comes before a member of the same name on the target. It still
	// needs the target concept from the model, and without one the search continues below.
	nb::object own_properties = member_own_properties(prop);
	if (has_key(own_properties, name)) {
		nb::object target_name = text_or_none(member_target_concept_name(prop));
		nb::object model = get_model(ref.concept_ref);
		if (truthy(model)) {
			nb::object target = concept_named(model, target_name);
			if (!target.is_none()) {
				nb::object target_ref = choose_target_reference(self, target);
				set_attr(target_ref, "relationship_path", self);
				return navigated_member(self, target_ref, name, own_properties[name]);
			}
		}
	}

	// A probe for a path that was not set has to fail here. Going on would look the name up on the
	// target concept and put a path on a target reference along the way.
	if (text_is(name, "relationship_path")) {
		raise_error(PyExc_AttributeError, "PropertyReference has no attribute 'relationship_path'");
	}

	nb::object target_name = text_or_none(member_target_concept_name(prop));
	if (!target_name.is_none() && truthy(target_name)) {
		nb::object model = get_model(ref.concept_ref);
		nb::object target = truthy(model) ? concept_named(model, target_name) : nb::none();
		if (!target.is_none()) {
			nb::object target_ref = choose_target_reference(self, target);
			// Before the look-up, so it stays set when the look-up fails.
			set_attr(target_ref, "relationship_path", self);
			nb::object declaration = declared_member(target, name);
			if (declaration.is_valid()) {
				return navigated_member(self, target_ref, name, declaration);
			}
			// The target reference answers by its own attribute rules. An AttributeError from it
			// goes back to get_attribute, which then falls back to the reference's own attribute.
			return target_ref.attr(name);
		}
	}

	// Reached when the member names no target or the model has no concept of that name.
	raise_error(
	    PyExc_AttributeError,
	    nb::cast<std::string>(
	        Text().lit("PropertyReference '").str(ref.name_).lit("' has no attribute '").str(name).lit("'").done()));
}

// Bound as `ref`: makes a reference to the target concept under the given alias. Unlike navigate
// it ignores earlier traversals, so it does not reuse a recorded target.
nb::object named_reference(nb::handle self, nb::handle alias) {
	PropertyReference &ref = reference(self);
	// A declaration without a target has nothing to make a reference of.
	nb::object target_name = is_member_declaration(ref.prop_obj)
	                             ? text_or_none(member_target_concept_name(ref.prop_obj))
	                             : nb::object(ref.prop_obj.attr("target_concept_name"));
	nb::object model = get_model(ref.concept_ref);
	nb::object found = item_opt(state_attr(model, &Model::concepts, "_concepts"), target_name);
	if (!found.is_valid() || found.is_none()) {
		raise_error(
		    PyExc_ValueError,
		    nb::cast<std::string>(
		        Text().lit("Target concept '").str(target_name).lit("' not found for property reference path").done()));
	}
	// Through the class: a concept that declares a member `ref` answers that member on the instance.
	nb::object made = nb::handle(reinterpret_cast<PyObject *>(Py_TYPE(found.ptr()))).attr("ref")(found, alias);
	// Ties the named target to the member it was reached through, as navigate does for its target
	// references.
	set_attr(made, "relationship_path", self);
	return made;
}

nb::str reference_text(nb::handle self) {
	WalkGuard guard(" while formatting a member reference");
	PropertyReference &ref = reference(self);
	return Text().fmt(ref.concept_ref).lit(".").str(ref.name_).done();
}

// Called before a pattern is built, so a union-typed relationship fails early with
// NotImplementedError. The method text goes into the message as given; the >> operators pass
// "label" because they build a label first.
void reject_union_typed(nb::handle self, const char *method) {
	nb::object prop = reference(self).prop_obj;
	if (!member_is_union_typed(prop)) {
		return;
	}
	raise_error(PyExc_NotImplementedError,
	            nb::cast<std::string>(Text()
	                                      .lit("'")
	                                      .str(member_name(prop, nb::none()))
	                                      .lit("'.")
	                                      .lit(method)
	                                      .lit("() -- RPQ traversal through a concept_union(...)-typed relationship is "
	                                           "not supported yet")
	                                      .done()));
}

// A hop bound equal to 0; a node is never compared, its `==` would build a filter.
bool is_zero(nb::handle bound) {
	if (as_expression(bound)) {
		return false;
	}
	// Python equality is used, so False and 0.0 count as zero too. A comparison that raises is
	// passed on and not taken as unequal.
	int rc = PyObject_RichCompareBool(bound.ptr(), nb::int_(0).ptr(), Py_EQ);
	if (rc < 0) {
		throw nb::python_error();
	}
	return rc == 1;
}

nb::object repeat(nb::handle self, nb::handle min_hops, nb::handle max_hops) {
	reject_union_typed(self, "repeat");
	// An omitted upper bound means an exact count: repeat(3) runs from 3 to 3. repeat(0) and
	// repeat(0, 0) are refused below, while repeat(0, 5) passes because its upper bound is not
	// zero.
	nb::handle upper = max_hops.is_none() ? min_hops : max_hops;
	if (is_zero(min_hops) && is_zero(upper)) {
		raise_error(PyExc_ValueError, ".repeat(0) means 'exactly 0 hops', which is never useful -- use .star() for "
		                              "'0 or more' or .repeat(0, N) for a bounded range");
	}
	return make_repeat_pattern(self, min_hops, upper);
}

// Makes no union check of its own; label, >> and the reflected >> do that before calling it.
nb::object own_label(nb::handle self, nb::handle name) {
	return make_label(self, name);
}

// Makes the body of star (0 or more), plus (1 or more) and opt (0 to 1); nullopt stands for no
// upper bound. The closure keeps only the pointer to the method name, so the text must live as
// long as the binding, as the string literals do.
auto pattern_function(const char *method, long min_hops, std::optional<long> max_hops) {
	return [method, min_hops, max_hops](nb::handle self) {
		reject_union_typed(self, method);
		return make_repeat(self, min_hops, max_hops);
	};
}

// Uses Python's own >> protocol, so each operand's class takes part and the result is whatever
// pattern they build. An error from either side is passed on.
nb::object shift(nb::handle left, nb::handle right) {
	PyObject *result = PyNumber_Rshift(left.ptr(), right.ptr());
	if (!result) {
		throw nb::python_error();
	}
	return nb::steal(result);
}

// Builds the replacement for one navigated endpoint, or nothing when the endpoint stays.
nb::object navigated_endpoint(nb::handle element) {
	if (!is_property_reference(element)) {
		return {};
	}
	// A reference that is not the typed class is still accepted and read by its attributes.
	PropertyReference *reference = as_property_reference(element);
	nb::object prop = reference ? reference->prop_obj : attr_or(element, "prop_obj", nb::none());
	if (prop.is_none() || !member_links_concepts(prop)) {
		return {};
	}
	std::optional<std::string> target = member_target_concept_name(prop);
	if (!target || target->empty()) {
		return {};
	}
	nb::object source = attr_or(element, "concept_ref", nb::none());
	nb::object alias = attr_or(source, "alias", nb::none());
	// Without an alias on the source there is nothing stable to build the generated name from, so
	// the endpoint is left as written.
	if (alias.is_none()) {
		return {};
	}
	// A concept has no alias text of its own (its `alias` is the inherited builder): its name
	// stands in, which is as stable as an alias across serialisations.
	nb::object source_name = alias;
	if (is_concept_object(source)) {
		source_name = nb::str(concept_name_text(source).c_str());
	}
	nb::object member = element.attr("_name");
	// For source alias o and member customer this gives __nav_o_customer, and for the bare concept
	// Order __nav_Order_customer. The name depends on nothing else, so the same endpoint gets the
	// same alias in each call.
	nb::str nav_alias = Text().lit("__nav_").str(source_name).lit("_").str(member).done();
	// Through the class: on a member reference, `ref` read from the instance may navigate.
	nb::object ref = nb::handle(reinterpret_cast<PyObject *>(Py_TYPE(element.ptr()))).attr("ref");
	return ref(element, nav_alias);
}

// Adds methods to a class bound elsewhere, in the order given, as nb::class_::def would.
class Methods {
public:
	explicit Methods(nb::handle cls) : cls_(cls) {
	}
	template <class F, class... Extra>
	Methods &def(const char *name, F &&fn, const Extra &...extra) {
		nb::setattr(cls_, name,
		            nb::cpp_function(std::forward<F>(fn), nb::scope(cls_), nb::name(name), nb::is_method(), extra...));
		return *this;
	}

private:
	// Borrowed, so the class must outlive this object, which in this code lasts for one binding
	// statement.
	nb::handle cls_;
};

std::optional<ValueTypeName> value_type_name(nb::handle decl) {
	return member_value_type_name(decl);
}

nb::object concept_name_or(nb::handle cpt, nb::handle fallback) {
	if (Concept *c = as_concept(cpt)) {
		return nb::str(c->concept_name.c_str(), c->concept_name.size());
	}
	return attr_or(cpt, "_concept_name", fallback);
}

} // namespace

// Replaces endpoints written as navigated members, such as Order.customer, with named references
// to the concept they lead to. Relationships that do not link two concepts get their arguments
// back untouched; for an object without the flag, a link between concepts is assumed.
nb::object resolve_navigated_endpoints(nb::handle rel, nb::handle args) {
	Relationship *r = as_relationship(rel);
	if (r ? !r->is_concept_to_concept : !truthy(attr_or(rel, "is_concept_to_concept", nb::bool_(true)))) {
		return nb::borrow(args);
	}
	// Replacements go into a separate list, so the original arguments are still whole if one of
	// them fails.
	nb::list resolved;
	for (nb::handle each : nb::iter(args)) {
		resolved.append(each);
	}
	// A navigation that cannot be resolved leaves the call as written: the serializer then
	// refuses the member reference as an endpoint, with the call in view.
	bool failed = false;
	guard_ordinary(
	    [&] {
		    // Only the first two arguments are endpoints; further ones, such as a value, stay as
		    // they are.
		    for (size_t i = 0; i < 2 && i < resolved.size(); ++i) {
			    nb::object replacement = navigated_endpoint(resolved[i]);
			    if (replacement.is_valid()) {
				    resolved[i] = replacement;
			    }
		    }
	    },
	    [&](nb::python_error &) { failed = true; });
	// All or nothing: if the second endpoint fails after the first was replaced, the half-changed
	// list is dropped.
	if (failed) {
		return nb::borrow(args);
	}
	return resolved;
}

// Clears both places that choose_target_reference reads, so that the next navigation starts from a
// new target reference. Objects other than a typed reference are ignored.
void reset_traversal_cache(nb::handle prop_ref) {
	PropertyReference *ref = as_property_reference(prop_ref);
	if (!ref) {
		return;
	}
	if (!ref->concept_ref.is_none() && !ref->name_.is_none() &&
	    (as_concept(ref->concept_ref) || as_concept_reference(ref->concept_ref))) {
		nb::object traversed = instance_dict(ref->concept_ref).get("_traversed_targets", nb::none());
		if (!traversed.is_none()) {
			// Stored as None and not deleted: a missing entry would send choose_target_reference
			// on to active_target, whereas a None entry makes it build a new reference.
			traversed[ref->name_] = nb::none();
		}
	}
	nb::dict own = instance_dict(prop_ref);
	// Cleared only where it exists, so a reset does not add the attribute to a reference that had
	// none.
	if (own.contains("active_target")) {
		own["active_target"] = nb::none();
	}
}

// Installs the functions through which the expression code reaches schema objects, then adds the
// member-reference methods to PropertyReference. That class must already be bound, since its
// Python type is looked up here and extended in place.
void bind_member_references(nb::module_ &) {
	SchemaHooks hooks;
	hooks.is_declaration = &is_declaration_like;
	hooks.is_relationship = &is_relationship_like;
	hooks.declaration_name = &member_name;
	hooks.value_type_name = &value_type_name;
	hooks.concept_name = &concept_name_or;
	hooks.concept_parents = &concept_parents;
	hooks.resolve_navigated_endpoints = &resolve_navigated_endpoints;
	hooks.callable_string = &callable_string_of;
	hooks.is_concept_instance = &is_concept_class_instance;
	hooks.is_concept_reference_instance = &is_concept_reference_class_instance;
	hooks.new_concept_reference = &new_concept_reference;
	install_hooks(hooks);

	nb::handle cls = nb::type<PropertyReference>();
	nb::list shadowed;
	for (const char *each : kShadowedMethods) {
		shadowed.append(nb::str(each));
	}
	Methods(cls).def("__setattr__", &set_attribute, "name"_a, "value"_a.none());
	nb::setattr(cls, "_POTENTIALLY_SHADOWED_METHODS", nb::frozenset(shadowed));
	Methods(cls)
	    .def("_traversal_target_declares_property", &target_declares_property, "name"_a.none())
	    .def("__getattribute__", &get_attribute, "name"_a)
	    .def("__call__", &call_property_reference, "Supports traversal call syntax: Order.customer(Customer)")
	    .def("__getattr__", &navigate, "name"_a, "Supports chained traversal lookup, e.g. Ticket.has_comment.author")
	    .def("ref", &named_reference, "alias"_a.none(),
		     "Creates a ConceptReference for the target of this relationship/property.")
	    .def("__repr__", &reference_text)
	    .def(
	        "_reject_union_typed_rpq",
	        [](nb::handle self, nb::handle method_name) {
		        // The temporary string lasts until the end of this statement, so the pointer stays
		        // valid for the whole call.
		        reject_union_typed(self, nb::cast<std::string>(str_of(method_name)).c_str());
	        },
	        "method_name"_a.none())
	    .def("repeat", &repeat, "min_hops"_a.none(), "max_hops"_a.none() = nb::none(),
		     "A path pattern of this relationship repeated between min_hops and max_hops times. An omitted max_hops "
		     "means exactly min_hops hops, unlike the path-pattern module's free function repeat(pattern, min_hops), "
		     "where it means min_hops or more; use that function to write 'or more'.")
	    .def(
	        "label",
	        [](nb::handle self, nb::handle name) {
		        reject_union_typed(self, "label");
		        return own_label(self, name);
	        },
	        "name"_a.none() = nb::none())
	    .def("star", pattern_function("star", 0, std::nullopt))
	    .def("plus", pattern_function("plus", 1, std::nullopt))
	    .def("opt", pattern_function("opt", 0, 1))
	    .def(
	        "__rshift__",
	        [](nb::handle self, nb::handle other) {
		        // a >> b starts from an unnamed label of this relationship, so the label's own >>
		        // decides how b is joined on.
		        reject_union_typed(self, "label");
		        return shift(own_label(self, nb::none()), other);
	        },
	        "other"_a.none())
	    .def(
	        "__rrshift__",
	        [](nb::handle self, nb::handle other) {
		        // Python comes here when the left operand does not handle >> itself. That operand
		        // stays on the left, because the order of the steps is the direction of the path.
		        reject_union_typed(self, "label");
		        return shift(other, own_label(self, nb::none()));
	        },
	        "other"_a.none());
}

} // namespace kelvo
