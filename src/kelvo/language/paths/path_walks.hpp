#pragma once
// kelvo_duckdb.path: the path pattern, the walk variable, the path-query result, the walk's node and
// relationship-field collections and their column accessors, the stub concepts behind the two
// variable kinds and the names they take.
#include "kelvo/common/core/gc.hpp"
#include "kelvo/language/expr/concept_reference.hpp"

#include <optional>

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
	nb::object pattern, model, var_name, nodes, length, relationship_fields;

	PathTraversal(nb::object cpt, nb::object pat, nb::object m, nb::object name)
	    : ConceptReference(std::move(cpt), nb::none()), pattern(std::move(pat)), model(std::move(m)),
	      var_name(std::move(name)) {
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
		f(length);
		f(relationship_fields);
	}
};

// The queryable result of a regular path query; `query` is its RpqQuery.
struct RpqPathResult : ConceptReference {
	nb::object query, model, var_name, edges;

	RpqPathResult(nb::object cpt, nb::object q, nb::object m, nb::object name)
	    : ConceptReference(std::move(cpt), nb::none()), query(std::move(q)), model(std::move(m)),
	      var_name(std::move(name)) {
	}
	~RpqPathResult() override {
		release_children();
	}
	void visit_refs(RefVisitor f) override {
		ConceptReference::visit_refs(f);
		f(query);
		f(model);
		f(var_name);
		f(edges);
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

// What the model's `path` returns: a pattern over the model and the call's arguments, as given.
nb::object new_path_pattern(nb::handle model, nb::handle args);

// A concept's cast over a walk's nodes: the walk's one node reference for that concept, made on
// the first cast and kept in the walk's `_node_concept_refs` under the concept's name.
nb::object path_node_reference(nb::handle cpt, const std::string &concept_name, nb::handle nodes);

// The object behind `h` (subclasses included), or nullptr for anything else.
PathTraversal *as_path_traversal(nb::handle h);
RpqPathResult *as_rpq_path_result(nb::handle h);
PathNodeConceptReference *as_path_node_reference(nb::handle h);
PathPattern *as_path_pattern(nb::handle h);

// A traversal variable's current name: the typed field of a walk or a path-query result, else the
// `_var_name` of the object's own __dict__; None when it has none.
nb::object traversal_var_name(nb::handle h);

// The index of a node-at accessor (None when the accessor carries none); nullopt for anything else.
std::optional<nb::object> path_node_at_index(nb::handle h);

// The walk of a collection or accessor (by kind tag), else an invalid object.
nb::object path_accessor_traversal(nb::handle h);

// The column of the walk's rows that an accessor reads: "step", "node_id", "fidx" or "field_1";
// nullptr for the collections and for anything that is no accessor.
const char *path_accessor_column(ExprKind kind);

} // namespace kelvo
