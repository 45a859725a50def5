#pragma once
// The aggregate builders of kelvo_duckdb.std.aggregates.
//
// Replacement points (looked up at call time, because tests stand a module of their own in)
//   kelvo_duckdb.std.aggregates: PerBuilder, SortKey, TopExpression
//     the classes the expression layer's refusals recognise (language/expr/aggregate_class_hooks.hpp)
#include "kelvo/common/core/python.hpp"

namespace kelvo {

// An aggregate `name` over the last argument (None when there is none); the leading ones, when
// there are any, kept as `_over`: the shape every multi-argument aggregate builder makes.
nb::object aggregate_over_last(const char *name, nb::tuple args);

} // namespace kelvo
