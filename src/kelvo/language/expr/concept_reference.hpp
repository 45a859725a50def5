#pragma once
// The query variable over a concept. The node lives with the expression family so that the path
// walks and path-query results below the schema can derive from it; the schema binds the class
// and gives it its member lookup (language/schema/concept.cpp).
#include "kelvo/language/expr/base_expression.hpp"

namespace kelvo {

// `alias` is a CallableString bound to the reference when the schema makes it; `relationship_path`
// and `lookup_fields` live in the instance __dict__, absent until set.
struct ConceptReference : BaseExpression {
	nb::object cpt, alias;
	bool is_optional = false;

	ConceptReference(nb::object c, nb::object a)
	    : BaseExpression(ExprKind::ConceptReference), cpt(std::move(c)), alias(std::move(a)) {
	}
	~ConceptReference() override {
		release_children();
	}
	void visit_refs(RefVisitor f) override {
		f(cpt);
		f(alias);
	}
};

// The reference behind `h` (subclasses included), or nullptr for anything else.
ConceptReference *as_concept_reference(nb::handle h);

} // namespace kelvo
