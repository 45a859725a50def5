#pragma once
// kelvo_duckdb.dsl_validation: misuse of the modelling language refused at the call that commits it.
//
// The classes of std.aggregates and the query classes, which tests stand in, are their own areas'
// to look up: the refusals ask the std area through its hooks (language/expr/aggregate_class_hooks.hpp),
// normalize_single_value_query_argument the query area through its own
// (language/expr/query_object_hooks.hpp).
#include "kelvo/common/core/python.hpp"

namespace kelvo {

// ValueError when an element of `values` is None, naming `method_name`.
void reject_none(nb::handle values, nb::handle method_name);
// ValueError when an element of `values` is a PerBuilder.
void reject_per_builder(nb::handle values);
// ValueError for a sort marker or a distinct expression given as a filter.
void reject_sort_key_or_distinct(nb::handle filters);
// ValueError when `filters` holds more than one top-k or ordering filter.
void reject_multiple_top_filters(nb::handle filters);
// ValueError when `arg` reads a String or Boolean property directly; `func_name` heads the message.
void reject_non_numeric_property(nb::handle arg, nb::handle func_name);
// The argument a single-value aggregate over a one-column query stores; `arg` itself otherwise.
nb::object normalize_single_value_query_argument(nb::handle arg, nb::handle func_name);

} // namespace kelvo
