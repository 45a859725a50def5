#pragma once
// The scalar-aggregate context: the identities of the aggregates that the innermost query being
// written marks as ungrouped scalars. It travels down each serialisation in its Lowering, so
// threads and nested queries each see their own; the calling thread's innermost set is what
// `_CURRENT_SCALAR_AGG_IDS` of kelvo_duckdb.compiler.ast_serializer reads (empty outside one).
#include "kelvo/compile/compiler/node_lowering.hpp"

namespace kelvo {

// Installs `ids` for the life of the scope; the previous set is in force again afterwards, also
// when the scope ends by an exception.
class ScalarScope {
public:
	ScalarScope(Lowering &cx, const AggIds &ids);
	~ScalarScope();
	ScalarScope(const ScalarScope &) = delete;
	ScalarScope &operator=(const ScalarScope &) = delete;

private:
	Lowering &cx_;
	const AggIds *previous_;
	const AggIds *previous_thread_;
};

// The calling thread's innermost set; nullptr outside a serialisation.
const AggIds *thread_scalar_ids();

// The set as Python sees it: a frozenset of identities (ints).
nb::object scalar_ids_object(const AggIds *ids);

} // namespace kelvo
