#pragma once
// Tree helpers of kelvo_duckdb.compiler.utils beside tree_helpers.hpp: tables and aliases, the
// canonical text of an expression and the output column names of a query.
#include "kelvo/common/core/python.hpp"

#include <cstddef>
#include <vector>

namespace kelvo {

// A physical table joined under an SQL alias (bridge tables, reachability indexes).
struct AliasWrapper {
	nb::object table_name, alias;
};

// "<table> AS <alias>" for a reference or an AliasWrapper; a frame's registered name; else the
// variable's table name. Nothing is quoted.
nb::object get_table_name_with_alias(nb::handle var);

// A text equal for trees of members, concepts, two-operand nodes and literals built alike.
nb::object get_canonical_str(nb::handle node);

// An int, float, str or bool.
bool is_constant_val(nb::handle node);

// The output column names of the query's projections, one rule for every road: member references
// whose name repeats among the list's names are prefixed with their alias.
nb::list get_projection_columns(nb::handle query);

// The same names for a list of projections, with the position of each item's first column.
struct ProjectionNames {
	nb::list columns;
	std::vector<std::size_t> first_of_item;
};
ProjectionNames projection_names(const std::vector<nb::object> &projections);

} // namespace kelvo
