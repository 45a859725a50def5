#pragma once
// kelvo_duckdb.optimizer.partition: what the filters of a query know of its members (values and
// bounds), three-valued evaluation against that knowledge, a partition's condition over a query
// variable, and the pruning pass the serializer runs on every query. None of them changes what
// it is given; new conditions are new nodes, which may share parts of a partition's declaration.
//
// A literal is an int (a bool among them), a float or a str, compared with the host's own
// operators; a bound is a tuple (value, inclusive); a bounds record a dict with the keys "lower"
// and "upper"; the maps of knowns are keyed by a member reference's canonical text.
#include "kelvo/common/core/python.hpp"

#include <utility>

namespace kelvo {

// `expr` with each member reference over `concept_var`'s concept read through `concept_var`;
// the very objects where nothing changes.
nb::object bind_expr(nb::handle expr, nb::handle concept_var);
// The condition of one partition value (a condition, a half-open range tuple, or one value) over
// the variable; None for a range open at both ends.
nb::object make_partition_condition(nb::handle concept_var, nb::handle partition_by, nb::handle value);
// The tighter of two bounds; at equal values the exclusive one. None when both are None.
nb::object max_lower(nb::handle l1, nb::handle l2);
nb::object min_upper(nb::handle u1, nb::handle u2);
// `cond` without the halves of a range the known bounds already imply; None when nothing is left.
nb::object prune_redundant_bound(nb::handle cond, nb::handle known_bounds);
// (known_values, known_bounds) of the conjuncts of the filters.
std::pair<nb::dict, nb::dict> collect_knowns(nb::handle filters);
// True, False, None (unknown) or a literal.
nb::object evaluate_expression(nb::handle expr, nb::handle known_values, nb::handle known_bounds);

// (filters, contradiction): the one possible partition's condition appended for each partitioned
// variable it can be proved for, or the always-false comparison 1 == 2 when no partition can hold
// a matching row. The very list when it is empty, else a new one.
std::pair<nb::object, bool> optimize_semantic_partitioning(nb::handle filters, nb::handle projections,
                                                           nb::handle model);

} // namespace kelvo
