#pragma once
#include "kelvo/language/expr/base_expression.hpp"

namespace kelvo {

// A member of a concept reached through a concept or a concept reference: the node and its fields.
// Its behaviour (navigation, calls, `ref`, patterns) comes from language/schema/member_reference.hpp. Fields set later
// (`active_target`, `relationship_path`, `semiring`) live in the instance __dict__, so they are
// really absent until set.
struct PropertyReference : BaseExpression {
	nb::object concept_ref, name, name_, prop_obj;

	PropertyReference(nb::object ref, nb::object n, nb::object prop)
	    : BaseExpression(ExprKind::PropertyReference), concept_ref(std::move(ref)), name(n), name_(std::move(n)),
	      prop_obj(std::move(prop)) {
	}
	~PropertyReference() override {
		release_children();
	}
	void visit_refs(RefVisitor f) override {
		f(concept_ref);
		f(name);
		f(name_);
		f(prop_obj);
	}
};

// The reference behind `h` when it is one of ours (subclasses included), else nullptr.
PropertyReference *as_property_reference(nb::handle h);

// A new reference object, as `PropertyReference(concept_ref, name, prop_obj)` builds it.
nb::object new_property_reference(nb::handle concept_ref, nb::handle name, nb::handle prop_obj);

// Whether `arg` is a concept, or a reference over one, that the member reference `prop_ref` was
// reached through, or a subtype of it (`_names_this_propertys_own_concept`).
bool names_own_concept(nb::handle prop_ref, nb::handle arg);

} // namespace kelvo
