#pragma once
// kelvo_duckdb.compiler.ast_clone: copies of query trees. `memo` is a dict from a source object's
// address to what stands for it in the copy, or None for a new one.
#include "kelvo/core/python.hpp"

namespace kelvo {

nb::object clone_expression(nb::handle expr, nb::handle memo);
// A Query or UnionQuery copied; every Query copied draws a new alias. Anything else comes back.
nb::object clone_query(nb::handle query, nb::handle memo);

} // namespace kelvo
