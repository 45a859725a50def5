#pragma once
// kelvo_duckdb.query (beginning): the query object, the set operation, their column references and
// the per-row case chain, with their fields and builders; the queries subsystem completes them.
//
// A query is not an expression node; its column reference and the case chain are. The fields that
// are absent on a fresh query (`grouping`, `_is_rollup`, `_allow_cross_join`, `_graph_ctes`,
// `is_contradiction`) live in the instance __dict__, so readers find them absent until set.
//
// Replacement points
//   kelvo_duckdb.compiler.ast_serializer_query.serialize_query  -- Query.to_sql writes the node
//     text through it until the compiler driver, which sits above this area, takes over to_sql.
#include "kelvo/core/gc.hpp"
#include "kelvo/expr/base_expression.hpp"

namespace kelvo {

struct Query {
	nb::object model;
	nb::object filters;     // a list
	nb::object projections; // a list
	nb::object alias;       // "query_" + the model's counter

	template <class F>
	void for_each_ref(F &&f) {
		f(model);
		f(filters);
		f(projections);
		f(alias);
	}
};

struct UnionQuery {
	nb::object queries;     // a list of Query or UnionQuery
	nb::object set_op;      // "UNION", "UNION ALL", "INTERSECT" or "EXCEPT"
	nb::object projections; // a list, empty at construction
	nb::object alias;       // set_op lower-cased + "_" + the model's counter

	template <class F>
	void for_each_ref(F &&f) {
		f(queries);
		f(set_op);
		f(projections);
		f(alias);
	}
};

// The idx-th output column of an embedded query.
struct QueryColumnReference : BaseExpression {
	nb::object query, idx;

	QueryColumnReference(nb::object q, nb::object i)
	    : BaseExpression(ExprKind::QueryColumnReference), query(std::move(q)), idx(std::move(i)) {
	}
	~QueryColumnReference() override {
		release_children();
	}
	void visit_refs(RefVisitor f) override {
		f(query);
		f(idx);
	}
};

// The idx-th output column of a set operation.
struct UnionColumnReference : BaseExpression {
	nb::object union_query, idx;

	UnionColumnReference(nb::object q, nb::object i)
	    : BaseExpression(ExprKind::UnionColumnReference), union_query(std::move(q)), idx(std::move(i)) {
	}
	~UnionColumnReference() override {
		release_children();
	}
	void visit_refs(RefVisitor f) override {
		f(union_query);
		f(idx);
	}
};

// The per-row case-when chain that `|` between single-value queries builds; its arms in order.
struct CaseChain : BaseExpression {
	nb::object arms;

	explicit CaseChain(nb::object a) : BaseExpression(ExprKind::CaseChain), arms(std::move(a)) {
	}
	~CaseChain() override {
		release_children();
	}
	void visit_refs(RefVisitor f) override {
		f(arms);
	}
};

// The object behind `h` when it is one of ours (subclasses included), else nullptr.
Query *as_query(nb::handle h);
UnionQuery *as_union_query(nb::handle h);

} // namespace kelvo
