#pragma once
// kelvo_duckdb.path (beginning): the path pattern, the walk variable, the path-query result, the
// walk's node and relationship-field collections and their column accessors, with the fields the
// query serializer reads; the paths subsystem completes their behaviour.
#include "kelvo/core/gc.hpp"
#include "kelvo/expr/concept_reference.hpp"

namespace kelvo {

// The arguments given to the model's `path`: one repeat pattern, or (start, repeat, end).
struct PathPattern {
	nb::object model, args, where_filters;

	template <class F>
	void for_each_ref(F &&f) {
		f(model);
		f(args);
		f(where_filters);
	}
};

// A walk used as a query variable: a reference over the walk's stub concept.
struct PathTraversal : ConceptReference {
	nb::object pattern, model, var_name, nodes, relationship_fields;

	PathTraversal(nb::object cpt, nb::object alias, nb::object pat)
	    : ConceptReference(std::move(cpt), std::move(alias)), pattern(std::move(pat)) {
	}
	~PathTraversal() override {
		release_children();
	}
	void visit_refs(RefVisitor f) override {
		ConceptReference::visit_refs(f);
		f(pattern);
		f(model);
		f(var_name);
		f(nodes);
		f(relationship_fields);
	}
};

// The queryable result of a regular path query; `query` is its RpqQuery.
struct RpqPathResult : ConceptReference {
	nb::object query;

	RpqPathResult(nb::object cpt, nb::object alias, nb::object q)
	    : ConceptReference(std::move(cpt), std::move(alias)), query(std::move(q)) {
	}
	~RpqPathResult() override {
		release_children();
	}
	void visit_refs(RefVisitor f) override {
		ConceptReference::visit_refs(f);
		f(query);
	}
};

// A walk's nodes cast to a concept.
struct PathNodeConceptReference : ConceptReference {
	nb::object traversal;

	PathNodeConceptReference(nb::object cpt, nb::object alias, nb::object walk)
	    : ConceptReference(std::move(cpt), std::move(alias)), traversal(std::move(walk)) {
	}
	~PathNodeConceptReference() override {
		release_children();
	}
	void visit_refs(RefVisitor f) override {
		ConceptReference::visit_refs(f);
		f(traversal);
	}
};

// The collections and accessors: each knows its walk; the node-at accessor also its position.
template <ExprKind K>
struct PathAccessor : BaseExpression {
	nb::object traversal, idx;

	explicit PathAccessor(nb::object walk, nb::object i = nb::none())
	    : BaseExpression(K), traversal(std::move(walk)), idx(std::move(i)) {
	}
	~PathAccessor() override {
		release_children();
	}
	void visit_refs(RefVisitor f) override {
		f(traversal);
		f(idx);
	}
};

// The object behind `h` (subclasses included), or nullptr for anything else.
PathTraversal *as_path_traversal(nb::handle h);
RpqPathResult *as_rpq_path_result(nb::handle h);
PathNodeConceptReference *as_path_node_reference(nb::handle h);
PathPattern *as_path_pattern(nb::handle h);

// The walk of a collection or accessor (by kind tag), else an invalid object.
nb::object path_accessor_traversal(nb::handle h);

// The column of the walk's rows that an accessor reads: "step", "node_id", "fidx" or "field_1";
// nullptr for the collections and for anything that is no accessor.
const char *path_accessor_column(ExprKind kind);

} // namespace kelvo
