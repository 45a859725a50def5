// PropertyReference of kelvo_duckdb.expression: a member reached through a concept or a concept
// reference, its navigation into target concepts, `ref` and the path-pattern builders.
#include "kelvo/expr/property_reference.hpp"

#include "kelvo/core/errors.hpp"
#include "kelvo/core/fields.hpp"
#include "kelvo/core/gc.hpp"
#include "kelvo/expr/nodes.hpp"
#include "kelvo/paths/rpq_patterns.hpp"
#include "kelvo/schema/concept.hpp"
#include "kelvo/schema/kind.hpp"
#include "kelvo/schema/member_fields.hpp"
#include "kelvo/schema/relationship.hpp"

#include <string_view>

namespace kelvo {

namespace {

// Names a target concept may also declare as members. get_attribute tries navigation first for
// these, so the target's member can win over the method. "name" is missing from the list because
// get_attribute tests it separately.
constexpr const char *kShadowedMethods[] = {"star", "repeat", "as_bool", "ref",    "plus",
                                            "opt",  "isin",   "alias",   "not_in", "label"};

// The view points into the UTF-8 buffer kept by the Python string, so it is valid only while that
// string lives. A non-string, or text that cannot be encoded, gives an empty view with the error
// cleared, which callers read as "no match".
std::string_view text_view(nb::handle h) {
	if (!PyUnicode_Check(h.ptr())) {
		return {};
	}
	Py_ssize_t size = 0;
	const char *data = PyUnicode_AsUTF8AndSize(h.ptr(), &size);
	if (!data) {
		PyErr_Clear();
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
	PyObject *value = PyObject_GetItem(mapping.ptr(), key.ptr());
	if (value) {
		return nb::steal(value);
	}
	// Only KeyError means "absent"; another error raised by the mapping's own look-up goes on to
	// the caller.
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

PropertyReference &reference(nb::handle self) {
	return nb::cast<PropertyReference &>(self);
}

// The model's concept named `name`, or None.
nb::object concept_named(nb::handle model, nb::handle name) {
	nb::object found = item_opt(attr_or(model, "_concepts", nb::none()), name);
	return found.is_valid() ? found : nb::none();
}

// Runs the object's own __setattr__, so a write to a PropertyReference passes through
// set_attribute.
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
	// Parents are tried in their listed order and the first that declares the name wins. A
	// grandparent's member is not found here; navigate then asks the target reference itself.
	for (nb::handle parent : concept_parents(target)) {
		nb::object inherited = item_opt(concept_members(parent), name);
		if (inherited.is_valid()) {
			return inherited;
		}
	}
	return {};
}

// A look-ahead for get_attribute that builds no reference. Each missing link (no target name, no
// model, no such concept) answers false, which leaves the reference's own method in force.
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
	// The 13 characters of the package prefix are tested first, so a user's module that merely has
	// "ast_serializer" in its name does not count.
	if (name.substr(0, 13) != "kelvo_duckdb.") {
		return false;
	}
	auto has = [&](std::string_view part) { return name.find(part) != std::string_view::npos; };
	// The 21-character prefix also covers submodules such as
	// kelvo_duckdb.compiler.datalog_semiring, while the query module has to match exactly.
	return name.substr(0, 21) == "kelvo_duckdb.compiler" || has("ast_serializer") || name == "kelvo_duckdb.query" ||
	       has("path_rewrite") || has("graph_rewrite");
}

// Walks from the innermost Python frame outwards and stops at the first compiler-side module. One
// such module anywhere on the stack is enough, even when the direct caller is a helper from
// elsewhere. The cost grows with stack depth.
bool read_is_internal() {
	PyFrameObject *top = PyEval_GetFrame(); // borrowed
	nb::object frame = top ? nb::borrow(reinterpret_cast<PyObject *>(top)) : nb::object();
	while (frame.is_valid()) {
		auto *f = reinterpret_cast<PyFrameObject *>(frame.ptr());
		nb::object globals = nb::steal(PyFrame_GetGlobals(f));
		// The name is borrowed from the globals, which stay alive for the whole turn of the loop.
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

// Runs for every attribute read from Python. For "name" and the shadowed methods, navigation goes
// first when the property links concepts, so order.customer.name can mean the customer's name and
// not this reference's field. Other reads use the ordinary look-up.
nb::object get_attribute(nb::handle self, nb::handle name) {
	std::string_view text = text_view(name);
	// Null for an instance whose __init__ has not run; the read then takes the ordinary look-up
	// and does not touch unconstructed fields.
	PropertyReference *ref = as_property_reference(self);
	if (ref && (text == "name" || is_shadowed_method(text))) {
		nb::object prop = ref->prop_obj;
		// The stack walk comes last because it is the costly test. "name" skips the declaration
		// test and leaves the decision to navigate.
		if (truthy(prop) && member_links_concepts(prop) && (text == "name" || target_declares_property(self, name)) &&
		    !read_is_internal()) {
			try {
				return navigate_via_class(self, name);
			} catch (nb::python_error &e) {
				// An AttributeError means navigation found nothing, so the reference's own
				// attribute is the answer. Other errors are real failures and pass through.
				if (!e.matches(PyExc_AttributeError)) {
					throw;
				}
			}
		}
	}
	// When this fails with AttributeError, Python calls __getattr__, which is navigate. That is
	// how an ordinary member name, such as city in order.customer.city, gets there.
	PyObject *value = PyObject_GenericGetAttr(self.ptr(), name.ptr());
	if (!value) {
		throw nb::python_error();
	}
	return nb::steal(value);
}

// A write to `semiring` lands on the declaration as well as on this reference, so other references
// to the same declaration are affected too. The declaration is written first: if it refuses the
// value, the reference stays as it was.
void set_attribute(nb::handle self, nb::handle name, nb::handle value) {
	if (text_is(name, "semiring")) {
		nb::object prop = reference(self).prop_obj;
		if (truthy(prop)) {
			set_attr(prop, "semiring", value);
		}
	}
	if (PyObject_GenericSetAttr(self.ptr(), name.ptr(), value.ptr()) != 0) {
		throw nb::python_error();
	}
}

// The concept reference standing for the member's target instance over `target`.
nb::object choose_target_reference(nb::handle self, nb::handle target) {
	PropertyReference &ref = reference(self);
	// The sources are tried in order: the target recorded for this member on the source reference,
	// then this reference's own active_target, then a new reference to `target`.
	nb::object recorded = attr_or(ref.concept_ref, "_traversed_targets", nb::none());
	nb::object candidate = item_opt(recorded, ref.name_);
	if (!candidate.is_valid()) {
		// Read without navigation, because a missing active_target would otherwise start navigate
		// again, which calls this function.
		candidate = own_attr_or_none(self, "active_target");
	}
	// A non-empty tuple stands for its first item: (a, b) gives a.
	if (PyTuple_Check(candidate.ptr()) && PyTuple_GET_SIZE(candidate.ptr()) > 0) {
		candidate = nb::borrow(PyTuple_GET_ITEM(candidate.ptr(), 0));
	}
	if (candidate.is_none()) {
		return build_concept_ref(target);
	}
	// Something that offers `ref` but is not yet a reference, such as a concept, is wrapped in
	// one.
	if (!is_concept_reference_object(candidate) && attr_opt(candidate, "ref").is_valid()) {
		return build_concept_ref(candidate);
	}
	return candidate;
}

// The link back to `self` records the hop: order.customer.city keeps order.customer as its
// relationship_path, so the chain can be followed back from its end.
nb::object navigated_member(nb::handle self, nb::handle target_ref, nb::handle name, nb::handle declaration) {
	nb::object result = new_property_reference(target_ref, name, declaration);
	set_attr(result, "relationship_path", self);
	return result;
}

// Resolves a name in a fixed order: the special table_name and predictions cases, properties
// declared on the relationship itself, then members of the target concept. A step that finds
// nothing falls through to the next, and the last one raises AttributeError.
nb::object navigate(nb::handle self, nb::handle name) {
	WalkGuard guard(" while navigating a member reference");
	PropertyReference &ref = reference(self);
	nb::object prop = ref.prop_obj;

	// A relationship mapped to a join table answers with that table. Otherwise the declaration's
	// own table_name is used, then that of the concept owning it.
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

	// Under a member called predictions, `score` is looked up on the source concept as
	// "predictions_score". The result keeps the short name `score` with that declaration, and
	// stays on the source reference, since no hop is made.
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

	// Properties declared on the relationship come before the target's members, so they win when
	// both use the same name. Without a model or a known target concept the search goes on below.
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

	// This has to come before the target look-up. Below, target_ref is given `self` as its
	// relationship_path, so asking it for that name would return this very reference and make an
	// unset path look set.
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
			// A name the target and its direct parents do not declare is read from the target
			// reference, so its own attributes, and its own error, reach the caller.
			return target_ref.attr(name);
		}
	}

	raise_error(
	    PyExc_AttributeError,
	    nb::cast<std::string>(
	        Text().lit("PropertyReference '").str(ref.name_).lit("' has no attribute '").str(name).lit("'").done()));
}

// Makes a separate reference to the target concept under `alias`, and marks it as reached through
// this member. Unlike navigate, it does not reuse a recorded or active target.
nb::object named_reference(nb::handle self, nb::handle alias) {
	PropertyReference &ref = reference(self);
	// A declaration without a target has nothing to make a reference of.
	nb::object target_name = is_member_declaration(ref.prop_obj)
	                             ? text_or_none(member_target_concept_name(ref.prop_obj))
	                             : nb::object(ref.prop_obj.attr("target_concept_name"));
	nb::object model = get_model(ref.concept_ref);
	nb::object found = item_opt(model.attr("_concepts"), target_name);
	// A missing entry and an entry holding None are refused alike.
	if (!found.is_valid() || found.is_none()) {
		raise_error(
		    PyExc_ValueError,
		    nb::cast<std::string>(
		        Text().lit("Target concept '").str(target_name).lit("' not found for property reference path").done()));
	}
	// Through the class: a concept that declares a member `ref` answers that member on the instance.
	nb::object made = nb::handle(reinterpret_cast<PyObject *>(Py_TYPE(found.ptr()))).attr("ref")(found, alias);
	set_attr(made, "relationship_path", self);
	return made;
}

// Gives text such as "Order.customer". It reads the C++ fields directly, so printing a reference
// does not navigate.
nb::str reference_text(nb::handle self) {
	WalkGuard guard(" while formatting a member reference");
	PropertyReference &ref = reference(self);
	return Text().fmt(ref.concept_ref).lit(".").str(ref.name_).done();
}

// Does nothing for other members. The path builders call it before they build anything, so the
// error names the declaration and the operation.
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
	// Python equality, so 0.0 and False count as zero too. A negative result means the bound's own
	// comparison raised.
	int rc = PyObject_RichCompareBool(bound.ptr(), nb::int_(0).ptr(), Py_EQ);
	if (rc < 0) {
		throw nb::python_error();
	}
	return rc == 1;
}

// With max_hops left out, the lower bound serves as both ends: repeat(3) is 3 to 3 hops. repeat(0)
// and repeat(0, 0) are refused, while repeat(0, 2) passes because its upper bound is not zero.
nb::object repeat(nb::handle self, nb::handle min_hops, nb::handle max_hops) {
	reject_union_typed(self, "repeat");
	nb::handle upper = max_hops.is_none() ? min_hops : max_hops;
	if (is_zero(min_hops) && is_zero(upper)) {
		raise_error(PyExc_ValueError, ".repeat(0) means 'exactly 0 hops', which is never useful -- use .star() for "
		                              "'0 or more' or .repeat(0, N) for a bounded range");
	}
	return make_repeat_pattern(self, min_hops, upper);
}

// Called directly and not as self.label(...), which could navigate to a target member named
// `label`.
nb::object own_label(nb::handle self, nb::handle name) {
	return make_label(self, name);
}

// Builds the body of star (0 or more), plus (1 or more) and opt (0 or 1); an empty max_hops means
// no upper bound. The lambda keeps only the `method` pointer, so it must be given a string that
// outlives the binding, such as a literal.
auto pattern_function(const char *method, long min_hops, std::optional<long> max_hops) {
	return [method, min_hops, max_hops](nb::handle self) {
		reject_union_typed(self, method);
		return make_repeat(self, min_hops, max_hops);
	};
}

// Uses Python's full operator protocol, so the right operand's __rrshift__ gets its turn when the
// left one declines.
nb::object shift(nb::handle left, nb::handle right) {
	PyObject *result = PyNumber_Rshift(left.ptr(), right.ptr());
	if (!result) {
		throw nb::python_error();
	}
	return nb::steal(result);
}

} // namespace

// Null for a null handle, another type, or an instance made by __new__ alone. The tests must come
// first, since inst_ptr checks nothing.
PropertyReference *as_property_reference(nb::handle h) {
	if (!h.ptr() || !nb::isinstance<PropertyReference>(h) || !nb::inst_ready(h)) {
		return nullptr;
	}
	return nb::inst_ptr<PropertyReference>(h);
}

nb::object new_property_reference(nb::handle concept_ref, nb::handle name, nb::handle prop_obj) {
	return make_node(new PropertyReference(nb::borrow(concept_ref), nb::borrow(name), nb::borrow(prop_obj)));
}

void bind_property_reference(nb::module_ &m) {
	m.def("_names_this_propertys_own_concept", &names_own_concept, "prop_ref"_a.none(), "arg"_a.none());

	nb::class_<PropertyReference, BaseExpression> cls(
	    m, "PropertyReference", "A reference to a concept property in a query or definition expression.",
	    nb::type_slots(gc_slots<PropertyReference>()));
	cls.def(nb::init<nb::object, nb::object, nb::object>(), "concept_ref"_a.none(), "name"_a.none(),
	        "prop_obj"_a.none())
	    .def("__setattr__", &set_attribute, "name"_a, "value"_a.none());
	// Built from the same array that get_attribute searches, so the set Python sees and the C++
	// test stay in step.
	nb::list shadowed;
	for (const char *each : kShadowedMethods) {
		shadowed.append(nb::str(each));
	}
	cls.attr("_POTENTIALLY_SHADOWED_METHODS") = nb::frozenset(shadowed);
	cls.def("_traversal_target_declares_property", &target_declares_property, "name"_a.none())
	    .def("__getattribute__", &get_attribute, "name"_a)
	    .def("__call__", &call_property_reference, "Supports traversal call syntax: Order.customer(Customer)")
	    .def("__getattr__", &navigate, "name"_a, "Supports chained traversal lookup, e.g. Ticket.has_comment.author")
	    .def("ref", &named_reference, "alias"_a.none(),
		     "Creates a ConceptReference for the target of this relationship/property.")
	    .def("__repr__", &reference_text)
	    .def(
	        "_reject_union_typed_rpq",
	        [](nb::handle self, nb::handle method_name) {
		        // The temporary string lives until the call returns, so the pointer stays valid
		        // throughout.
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
		        // The reference is first turned into an unnamed label, so the label's own operator
		        // does the joining and this method is not entered again with the same operand. The
		        // refusal says "label" for that reason.
		        reject_union_typed(self, "label");
		        return shift(own_label(self, nb::none()), other);
	        },
	        "other"_a.none())
	    .def(
	        "__rrshift__",
	        [](nb::handle self, nb::handle other) {
		        // Reached when the left operand does not handle `>>` itself. The operands keep
		        // their written order, since a path has a direction.
		        reject_union_typed(self, "label");
		        return shift(other, own_label(self, nb::none()));
	        },
	        "other"_a.none());
	open_field(cls, "concept_ref", &PropertyReference::concept_ref);
	// `name` and `_name` are separate fields. Reading `name` from Python may navigate to the
	// target, while `_name` gives the stored member name that the code above works with.
	open_field(cls, "name", &PropertyReference::name);
	open_field(cls, "_name", &PropertyReference::name_);
	open_field(cls, "prop_obj", &PropertyReference::prop_obj);
}

} // namespace kelvo
