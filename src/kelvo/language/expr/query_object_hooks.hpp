#pragma once
// What the expression layer asks of the query objects built on it: the single-value aggregates
// take a one-column query as their argument, and language/query/ sits above this layer (its column
// references are nodes), so expr includes no query header. The query area's binder installs these
// once, before any Python code can build an aggregate.
#include "kelvo/common/core/installed_hooks.hpp"
#include "kelvo/common/core/python.hpp"

namespace kelvo {

struct QueryObjectHooks {
	static constexpr const char *unbound = "the query area is not bound: aggregates cannot read queries";

	// An instance of the class kelvo_duckdb.query holds now as Query, or as UnionQuery (a test's
	// stand-in included).
	bool (*is_query)(nb::handle value) = nullptr;
	bool (*is_union_query)(nb::handle value) = nullptr;
	// The set operation over `queries` (a list), made by the UnionQuery that module holds now.
	nb::object (*new_union_query)(nb::handle queries) = nullptr;
};

// The hooks the query area's binder installed; RuntimeError before.
inline const QueryObjectHooks &query_object_hooks() {
	return installed_hooks<QueryObjectHooks>();
}

} // namespace kelvo
