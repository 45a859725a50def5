// Calling a member reference: traversals, facts of flags and values, links, and the direct and
// dotted forms of indexed and weighted relations.
#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/state/read_only_run.hpp"
#include "kelvo/language/expr/nodes.hpp"
#include "kelvo/language/expr/property_reference.hpp"
#include "kelvo/language/schema/concept.hpp"
#include "kelvo/language/schema/member_fields.hpp"
#include "kelvo/language/schema/member_reference.hpp"
#include "kelvo/language/schema/property.hpp"
#include "kelvo/language/schema/relationship.hpp"

namespace kelvo {

namespace {

constexpr const char *kDirectSpelling = "direct call form Prop(source, target, value)";

// What a call reads of the member's declaration, absent attributes taking their defaults.
struct Shape {
	nb::object decl;
	bool concept_valued = false;
	bool primitive_valued = false;
	bool typed_target = false;
	bool valued = false;
	nb::object roles;
	// Number of index roles, to which the arity tests add the other positions. With k = 1 a
	// weighted relation takes 4 arguments directly (source, target, index, value) and 3 on an
	// instance.
	size_t k = 0;

	explicit Shape(nb::handle declaration) : decl(nb::borrow(declaration)) {
		concept_valued = member_links_concepts(decl);
		primitive_valued = member_is_primitive_valued(decl);
		typed_target = !member_target_type(decl).is_none();
		valued = member_carries_value(decl);
		roles = member_index_roles(decl);
		k = nb::len(roles);
	}

	// Each role is a pair whose second item is the text shown to the user.
	nb::object roles_text() const {
		nb::list names;
		for (nb::handle pair : nb::iter(roles)) {
			names.append(str_of(pair[nb::int_(1)]));
		}
		return nb::str(", ").attr("join")(names);
	}

	nb::object quoted_name() const {
		return nb::repr(member_name(decl, nb::none()));
	}
};

std::string count(size_t n) {
	return std::to_string(n);
}

[[noreturn]] void refuse(Text &text) {
	raise_error(PyExc_TypeError, nb::cast<std::string>(text.done()));
}

// Reached only when exactly one argument was given, which is why the message ends in a fixed
// count. With k = 2 it asks for 3 arguments: 2 index values and the value.
[[noreturn]] void refuse_dotted_single(const Shape &s) {
	Text text;
	text.str(s.quoted_name()).lit(" is indexed by ").str(s.roles_text()).lit(", so the dotted form takes ");
	text.lit(count(s.k + 1).c_str()).lit(" arguments (").lit(count(s.k).c_str());
	text.lit(" index value(s), value); 1 was given.");
	refuse(text);
}

[[noreturn]] void refuse_weighted(const Shape &s, size_t n) {
	Text text;
	text.str(s.quoted_name()).lit(" is a weighted-binary relation indexed by ").str(s.roles_text());
	text.lit(", so it takes ").lit(count(s.k + 3).c_str()).lit(" arguments called directly (source, target, ");
	text.lit(count(s.k).c_str()).lit(" index value(s), value) or ").lit(count(s.k + 2).c_str());
	text.lit(" called on an instance (target, ").lit(count(s.k).c_str()).lit(" index value(s), value); ");
	text.lit(count(n).c_str()).lit(" were given.");
	refuse(text);
}

// There is no target position here, so both accepted counts are one lower than in refuse_weighted:
// with k = 1, 3 arguments directly and 2 on an instance.
[[noreturn]] void refuse_indexed(const Shape &s, size_t n) {
	Text text;
	text.str(s.quoted_name()).lit(" is indexed by ").str(s.roles_text()).lit(", so it takes ");
	text.lit(count(s.k + 2).c_str()).lit(" arguments called directly (source, ").lit(count(s.k).c_str());
	text.lit(" index value(s), value) or ").lit(count(s.k + 1).c_str()).lit(" called on an instance (");
	text.lit(count(s.k).c_str()).lit(" index value(s), value); ").lit(count(n).c_str()).lit(" were given.");
	refuse(text);
}

// Looks at positions from `from` up to but not including `to`; an empty range, as between target
// and value in a plain (target, value) call, gives false.
bool any_is_concept_like(nb::handle args, size_t from, size_t to) {
	for (size_t i = from; i < to; ++i) {
		if (is_concept_like(nb::borrow(PyTuple_GET_ITEM(args.ptr(), i)))) {
			return true;
		}
	}
	return false;
}

// How many concepts the member's reading links; 0 for a declaration not of ours.
size_t concept_ends(nb::handle decl) {
	if (Property *p = as_property(decl)) {
		return p->concepts_and_roles.size();
	}
	if (Relationship *r = as_relationship(decl)) {
		return r->concepts_and_roles.size();
	}
	return 0;
}

void run_property_module_checks(const Shape &s, nb::handle args, size_t n) {
	call_arity_checks(s.decl, args, n, kDirectSpelling);
}

// Endpoints are resolved after the caller has put any implied source in front, so the first two
// positions are those of the full relation.
nb::object relationship_call(nb::handle rel, nb::handle args) {
	nb::object resolved = resolve_navigated_endpoints(rel, args);
	return make_node(new RelationshipCall(nb::borrow(rel), std::move(resolved)));
}

// (source,) + args: the call on an instance, which is the source.
nb::tuple source_then(nb::handle source, nb::handle args) {
	nb::list out;
	out.append(source);
	for (nb::handle each : args) {
		out.append(each);
	}
	return nb::tuple(out);
}

nb::object reference_call(nb::handle prop_ref, nb::handle target) {
	return make_node(new PropertyReferenceCall(nb::borrow(prop_ref), nb::borrow(target)));
}

// `args` must be a tuple and `i` in range, because PyTuple_GET_ITEM checks neither. The item it
// yields is a borrowed reference, so a new one is taken.
nb::object item(nb::handle args, size_t i) {
	return nb::borrow(PyTuple_GET_ITEM(args.ptr(), i));
}

// (args[a], args[b]) followed by args[from:to].
nb::tuple pair_then(nb::handle args, size_t a, size_t b, size_t from, size_t to) {
	nb::list out;
	out.append(item(args, a));
	out.append(item(args, b));
	for (size_t i = from; i < to; ++i) {
		out.append(item(args, i));
	}
	return nb::tuple(out);
}

// Records the target under the member's name on the holder, where a later call of the same member
// overwrites it, then on the reference, and only then builds the call node.
nb::object traversal(nb::handle self, nb::handle target) {
	PropertyReference &ref = nb::cast<PropertyReference &>(self);
	nb::object holder = ref.concept_ref;
	// A read-only run leaves the model's concepts as it found them: the reference's own
	// active_target carries the target, as on a holder that keeps no record.
	if (read_only_run() != 0 && as_concept(holder)) {
		if (PyObject_SetAttrString(self.ptr(), "active_target", target.ptr()) != 0) {
			throw nb::python_error();
		}
		return reference_call(self, target);
	}
	// Created only when absent, so targets already recorded for other members of this holder
	// survive.
	if (!PyObject_HasAttrString(holder.ptr(), "_traversed_targets")) {
		if (PyObject_SetAttrString(holder.ptr(), "_traversed_targets", nb::dict().ptr()) != 0) {
			// A holder that takes no new attributes keeps no record; the reference's own
			// active_target still carries the target.
			if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
				throw nb::python_error();
			}
			PyErr_Clear();
		}
	}
	// Fetched anew because the holder may have refused the attribute just above; a missing
	// attribute is then an expected outcome, while other errors propagate.
	PyObject *recorded = PyObject_GetAttrString(holder.ptr(), "_traversed_targets");
	if (recorded) {
		nb::object records = nb::steal(recorded);
		// Comes before active_target is set, so a failure here leaves the reference itself
		// unchanged.
		if (PyObject_SetItem(records.ptr(), ref.name_.ptr(), target.ptr()) != 0) {
			throw nb::python_error();
		}
	} else if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
		PyErr_Clear(); // no record on this holder (above)
	} else {
		throw nb::python_error();
	}
	if (PyObject_SetAttrString(self.ptr(), "active_target", target.ptr()) != 0) {
		throw nb::python_error();
	}
	return reference_call(self, target);
}

} // namespace

// The forms are tested in order and the first match wins, so later branches rely on what earlier
// ones have excluded. Moving a branch can change the meaning of a call that fits several forms.
nb::object call_property_reference(nb::handle self, nb::args args) {
	PropertyReference &ref = nb::cast<PropertyReference &>(self);
	const size_t n = nb::len(args);
	if (n == 0) {
		// A call without arguments states a flag: the target is True and the declaration is not
		// read at all.
		return reference_call(self, nb::bool_(true));
	}
	Shape s(ref.prop_obj);
	if (n == 1) {
		nb::object only = item(args, 0);
		// For an unindexed member that is neither concept-valued nor primitive-valued, a lone
		// argument naming its own concept is the source of a fact, not a target to traverse to.
		if (!s.concept_valued && !s.primitive_valued && s.k == 0 && names_own_concept(self, only)) {
			return relationship_call(s.decl, args);
		}
		if (s.k > 0 && !s.concept_valued) {
			refuse_dotted_single(s);
		}
		return traversal(self, only);
	}

	// Runs before any multi-argument form is chosen, so the checks see the arguments and their
	// count as the caller wrote them.
	run_property_module_checks(s, args, n);
	// Direct weighted form. The reference is rebuilt on the first argument, and the value moves
	// ahead of the index values: with k = 1, (s, t, i, v) becomes a call on s with (t, v, i).
	if (n == s.k + 3 && s.concept_valued && s.typed_target) {
		nb::object source_member = new_property_reference(item(args, 0), ref.name_, s.decl);
		return reference_call(source_member, pair_then(args, 1, n - 1, 2, n - 1));
	}
	// Weighted form on an instance. With k = 1 and a typed target, (t, i, v) becomes (t, v, i);
	// without a typed target the written order stays and the holder is put in front as source.
	if (n == s.k + 2 && !any_is_concept_like(args, 1, n - 1) && s.concept_valued && s.valued) {
		if (s.typed_target) {
			return reference_call(self, pair_then(args, 0, n - 1, 1, n - 1));
		}
		return relationship_call(s.decl, source_then(ref.concept_ref, args));
	}
	// Only a wrong count is refused here. With k + 2 arguments and a concept among the index
	// positions, the call goes on to the concept-valued branch below.
	if (s.k > 0 && n != s.k + 3 && n != s.k + 2 && s.concept_valued && s.valued) {
		refuse_weighted(s, n);
	}
	// Every path through this block returns or raises, so the code after it sees a member without
	// concept value only when k is 0.
	if (s.k > 0 && !s.concept_valued) {
		bool direct = n == s.k + 2 && names_own_concept(self, item(args, 0));
		bool dotted = n == s.k + 1 && !any_is_concept_like(args, 0, n);
		if (direct) {
			return relationship_call(s.decl, args);
		}
		if (dotted) {
			return relationship_call(s.decl, source_then(ref.concept_ref, args));
		}
		refuse_indexed(s, n);
	}
	if (n == 2 && !s.concept_valued && names_own_concept(self, item(args, 0))) {
		return reference_call(new_property_reference(item(args, 0), ref.name_, s.decl), item(args, 1));
	}
	if (s.concept_valued) {
		// Reached through an entity with one end fewer than the reading links, as in
		// `p.lookup(pid=1).buys_at(c, s)`: that entity is the source. On the concept itself the
		// source comes first.
		if (n + 1 == concept_ends(s.decl) && kind_of(ref.concept_ref) == ExprKind::ConceptReference) {
			return relationship_call(s.decl, source_then(ref.concept_ref, args));
		}
		return relationship_call(s.decl, args);
	}
	// The whole argument tuple becomes the single target, unlike the one-argument case, which
	// passes the bare item.
	return traversal(self, args);
}

} // namespace kelvo
