#pragma once
// The binders of the standard-library area, called by bind_std in this order.
#include "kelvo/common/core/python.hpp"

namespace kelvo {

void bind_aggregates(nb::module_ &root);  // kelvo_duckdb.std.aggregates
void bind_strings(nb::module_ &root);     // kelvo_duckdb.std.strings, .regex, .re
void bind_math(nb::module_ &root);        // kelvo_duckdb.std.math
void bind_datetime(nb::module_ &root);    // kelvo_duckdb.std.datetime
void bind_numbers(nb::module_ &root);     // kelvo_duckdb.std.numbers
void bind_nested(nb::module_ &root);      // kelvo_duckdb.std.list, .struct, .json, .map, .union
void bind_binary(nb::module_ &root);      // kelvo_duckdb.std.blob, .bitstring, .geometry, .enum_module, .system
void bind_constraints(nb::module_ &root); // kelvo_duckdb.std.constraints
void bind_alglib(nb::module_ &root);      // kelvo_duckdb.std.alglib
void bind_std_paths(nb::module_ &root);   // kelvo_duckdb.std.paths

} // namespace kelvo
