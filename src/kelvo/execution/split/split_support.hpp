#pragma once
// What the whole-query splits share: reading a query's lists and flags, building the new queries
// and nodes they answer with, and the synthetic concepts over an inner query's rows. A split reads
// the caller's query and never changes it.
#include "kelvo/common/core/python.hpp"

#include <string>
#include <vector>

namespace kelvo {

struct Query;

// The query behind `h`; TypeError naming the split for anything else.
Query &query_of(nb::handle h, const char *split);

// A flag or field of the query's instance dictionary; None when absent.
nb::object query_field(nb::handle query, const char *name);
bool query_flag(nb::handle query, const char *name);
// Whether the query is a rollup: `grouping` non-empty, or `_is_rollup` set.
bool has_grouping(nb::handle query);

// The projection list, or the items of its one DistinctExpression (`was_distinct`).
std::vector<nb::object> top_level_items(Query &q, bool &was_distinct);
// `expr` of an AliasedExpression, else the value: one alias level.
nb::object unwrap_alias(nb::handle item);

// A new query of the model over the filters, and the nodes the splits build.
nb::object new_query(nb::handle model, const std::vector<nb::object> &filters);
nb::object new_aliased(nb::handle expr, nb::handle alias_name);
nb::object new_distinct(const std::vector<nb::object> &exprs);
nb::object new_sort_key(nb::handle expr, nb::handle direction);
nb::object new_top(nb::handle limit, const std::vector<nb::object> &sort_keys, nb::handle kind);
nb::list list_of(const std::vector<nb::object> &items);

// Every aggregate reachable from `node` through expr, exprs, left, right, arg and args (lists in
// args looked into), in walk order; an aggregate's own argument, keys and conditions are its own.
void collect_aggregates(nb::handle node, nb::handle found);

// The first filter that is a TopExpression of one of `kinds`, without `.per(...)` grouping; an
// invalid object when there is none.
nb::object first_ungrouped_top(Query &q, std::initializer_list<const char *> kinds);
// The expression a sort key orders by: a SortKey's `expr`, else the key itself.
nb::object sort_key_expr(nb::handle key);
// A SortKey's direction; an invalid object for a key given bare.
nb::object sort_key_direction(nb::handle key);

// Whether every filter other than `top` reads only variables among those the distinct items and
// the sort keys read (compared as objects).
bool other_filters_read_only(Query &q, nb::handle top, const std::vector<nb::object> &items);

// The synthetic concept over an inner query's rows and what the outer query needs of it.
struct InnerRows {
	nb::object concept_obj, ref;
	nb::dict graph_ctes; // the inner query's own CTEs and its SQL under the concept's name
};
// `prefix` and the model's next counter value name a new concept with one member per column. The
// same split over the same inner SQL and columns reuses the concept it made before, so a rerun
// adds nothing to the model or the catalog and finds its plan cached. `reads`, when given, names
// for each column the inner query's column that holds it: a column that repeats another is copied
// from it over the inner rows.
InnerRows inner_rows(nb::handle model, const char *prefix, nb::handle inner, const std::vector<nb::object> &columns,
                     const std::vector<nb::object> &reads = {});

} // namespace kelvo
