#pragma once
// kelvo_duckdb.query (beginning): the query object, the set operation, their column references and
// the per-row case chain, with their fields and builders; the queries subsystem completes them.
//
// A query is not an expression node; its column reference and the case chain are. The fields that
// are absent on a fresh query (`grouping`, `_is_rollup`, `_allow_cross_join`, `_graph_ctes`,
// `is_contradiction`) live in the instance __dict__, so readers find them absent until set.
//
// Running them (to_df, to_sql, pivot, define, require and the set operations' running half) is the
// run area's, which sits above the compiler helpers and adds those methods when it binds.
//
// Replacement points (looked up on kelvo_duckdb.query at call time, because the aggregate tests
// stand classes of their own in):
//   Query, UnionQuery  -- reached by the expression layer through its query-object hooks, which
//     this area's binder installs
#include "kelvo/common/core/gc.hpp"
#include "kelvo/language/expr/base_expression.hpp"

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
// The model a query reads; a set operation's is its first member's.
nb::object model_of(nb::handle query);
// A new query over `model` under `filters` (without: no condition), made by the class that
// kelvo_duckdb.query names Query: a replacement point.
nb::object new_query(nb::handle model, nb::handle filters = nb::handle());

// `_to_case_arm`: a query of one projection becomes the carrier of that value under the query's
// filters (an aggregate with an empty function name); anything else stays as it is.
nb::object to_case_arm(nb::handle operand);
// `_case_chain_arm_value`: what a carrier carries, else the arm itself.
nb::object case_chain_arm_value(nb::handle arm);
// A new chain over `arms`, checked first.
nb::object make_case_chain(nb::list arms);

// What the query objects ask of the layer that runs them (execution/run/), which sits above the compiler
// helpers: its binder installs them once, before any chain can be built.
struct QueryHooks {
	// `_validate_case_chain_arms`: ValueError for an aggregate arm beside a per-row column.
	void (*validate_case_chain_arms)(nb::handle arms) = nullptr;
};
void install_query_hooks(const QueryHooks &hooks);

} // namespace kelvo
