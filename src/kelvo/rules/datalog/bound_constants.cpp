// The bound identities of a query (bound_constants.hpp).
#include "kelvo/rules/datalog/bound_constants.hpp"

#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/recursion.hpp"
#include "kelvo/language/expr/concept_reference.hpp"
#include "kelvo/language/expr/nodes.hpp"
#include "kelvo/language/expr/property_reference.hpp"
#include "kelvo/language/query/query_objects.hpp"
#include "kelvo/language/schema/concept.hpp"

namespace kelvo {

namespace {

// Subclasses pass too, so True counts as an integer; None does not.
bool is_literal(nb::handle v) {
	return PyUnicode_Check(v.ptr()) || PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr());
}

PropertyReference *identity_member(nb::handle h) {
	PropertyReference *ref = as_property_reference(h);
	return ref && text_is(ref->name, "id") ? ref : nullptr;
}

// Descends only through &, whose two sides must both hold; a binding under any other operator need
// not hold for the whole filter.
void walk(nb::handle node, std::vector<std::pair<nb::object, nb::object>> &out) {
	// The cast to Expression below relies on this check; any other kind of node ends the walk.
	if (kind_of(node) != ExprKind::Expression && kind_of(node) != ExprKind::Exists) {
		return;
	}
	RecursionGuard guard(" while reading a query's bound identities");
	auto &e = nb::cast<Expression &>(node);
	if (text_is(e.op, "&")) {
		walk(e.left, out);
		walk(e.right, out);
		return;
	}
	if (!text_is(e.op, "=") && !text_is(e.op, "==")) {
		return;
	}
	if (PropertyReference *left = identity_member(e.left)) {
		if (is_literal(e.right)) {
			out.emplace_back(left->concept_ref, e.right);
		}
		// With an id member on the left, the mirrored test cannot match: x.id == y.id records
		// nothing.
		return;
	}
	if (PropertyReference *right = identity_member(e.right); right && is_literal(e.left)) {
		out.emplace_back(right->concept_ref, e.left);
	}
}

// Gives an empty string when the owner resolves to no concept, which detect_bound_constants skips.
std::string concept_name_of_owner(nb::handle owner) {
	if (ConceptReference *ref = as_concept_reference(owner)) {
		Concept *c = as_concept(ref->cpt);
		return c ? c->concept_name : "";
	}
	Concept *c = as_concept(owner);
	return c ? c->concept_name : "";
}

} // namespace

std::vector<std::pair<nb::object, nb::object>> bound_identities(nb::handle query) {
	std::vector<std::pair<nb::object, nb::object>> out;
	Query *q = query.is_valid() ? as_query(query) : nullptr;
	if (!q) {
		return out;
	}
	for (nb::handle f : q->filters) {
		walk(f, out);
	}
	return out;
}

nb::dict detect_bound_constants(nb::handle query) {
	nb::dict out;
	// References to the same concept share one key: a.id == 1 & b.id == 2, both over Person, gives
	// {Person: {1, 2}}.
	for (auto &[owner, literal] : bound_identities(query)) {
		std::string name = concept_name_of_owner(owner);
		if (name.empty()) {
			continue;
		}
		nb::str key(name.c_str());
		if (!out.contains(key)) {
			out[key] = nb::steal(PySet_New(nullptr));
		}
		// A failed add, such as an unhashable literal, leaves a Python error set, which must be
		// thrown here.
		if (PySet_Add(nb::object(out[key]).ptr(), literal.ptr()) != 0) {
			throw nb::python_error();
		}
	}
	return out;
}

} // namespace kelvo
