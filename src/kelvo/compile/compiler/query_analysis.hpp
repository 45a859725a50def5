#pragma once
// What the query serializer works out about a plain query before it writes it: its aggregates, its
// grouping and scalar marks (aggregate_analysis.cpp), and its sources and whether the query relates
// them (from_list.cpp). Everything here only reads the query and its nodes.
#include "kelvo/compile/compiler/node_lowering.hpp"
#include "kelvo/compile/compiler/ordered_var_set.hpp"

#include <string>
#include <vector>

namespace kelvo {

// The structural equality of two trees, over the fields expr, exprs, arg, args, left, right,
// _filters and _per; references by alias, member references by alias and name.
bool expressions_equal(nb::handle a, nb::handle b);

// Appends the real aggregates found under `node` (through operators, calls, case chains and window
// arguments, never inside another aggregate) to `all_aggs`.
void collect_all_aggs(nb::handle node, std::vector<nb::object> &all_aggs);

// The grouping the aggregates impose and the aggregates marked as ungrouped scalars.
struct AggregatePlan {
	std::vector<nb::object> grouping;
	bool is_rollup = false;
	AggIds scalar_ids;
};

// Private groupings, top-level aggregates, the grouping set and the scalar marks; refuses a rollup
// combined with an aggregate's own grouping.
AggregatePlan plan_aggregates(nb::handle query, const std::vector<nb::object> &projections,
                              const std::vector<nb::object> &filters, const std::vector<nb::object> &all_aggs);

// The sources a query ranges over.
struct Sources {
	std::vector<nb::object> concepts_list; // the FROM list, in join order
	OrderedVarSet rpq_bound;               // the ends that walks and path queries bind
};

// The model's concepts a walk over one repeat pattern starts and ends at (None where the model has
// none of that name), and their names.
struct WalkEnds {
	nb::object start, end;
	std::string start_name, end_name;
};
WalkEnds implied_walk_ends(nb::handle relation);

// Collects the variables of the filters and projections, completes them with the ends of walks and
// path queries, appends one equality per look-up field to `filters`, and refuses a bare count over
// nothing.
Sources collect_sources(const std::vector<nb::object> &projections, std::vector<nb::object> &filters,
                        const std::vector<nb::object> &all_aggs);

// Refuses a query whose sources nothing relates (a Cartesian product), unless it allows one.
void check_relatedness(nb::handle query, const std::vector<nb::object> &projections,
                       const std::vector<nb::object> &filters, const Sources &sources,
                       const std::vector<nb::object> &all_aggs);

// The generic child fields of a node, in the order the walks read them; null where the node's
// class has no such field.
struct ChildFields {
	nb::object *expr = nullptr, *exprs = nullptr, *arg = nullptr, *args = nullptr, *left = nullptr, *right = nullptr;
	nb::object *filters = nullptr, *per = nullptr;
};
ChildFields child_fields(nb::handle node);

} // namespace kelvo
