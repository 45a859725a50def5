#pragma once
// kelvo_duckdb.compiler.ast_clone: copies of query trees. `memo` is a dict from a source object's
// address to what stands for it in the copy, or None for a new one.
#include "kelvo/common/core/python.hpp"

#include <functional>

namespace kelvo {

nb::object clone_expression(nb::handle expr, nb::handle memo);
// A Query or UnionQuery copied; every Query copied draws a new alias. Anything else comes back.
nb::object clone_query(nb::handle query, nb::handle memo);

// What stands for a variable in a copy that shares its variables: an invalid object keeps it.
using VariableSubstitute = std::function<nb::object(nb::handle variable)>;
// A copy of `expr` as clone_expression makes it, except that variables (concepts and references
// over them) and embedded queries are the source's own objects, each variable replaced by what
// `substitute` gives for it.
nb::object clone_sharing_variables(nb::handle expr, nb::handle memo, const VariableSubstitute &substitute);

} // namespace kelvo
