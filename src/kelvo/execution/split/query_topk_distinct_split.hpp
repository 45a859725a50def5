#pragma once
// The two top-k distinct splits' shared half: the shape both accept, and the inner query over the
// distinct items exposed as a synthetic concept.
#include "kelvo/common/core/python.hpp"
#include "kelvo/execution/split/split_support.hpp"

#include <initializer_list>
#include <optional>
#include <vector>

namespace kelvo {

// `_same_property`: two bare member references of one variable (by alias) and one name.
bool same_property(nb::handle a, nb::handle b);

// A query with one ungrouped top filter of `kinds`, ordered, under one distinct projection of
// items holding no aggregate, whose other filters read only what the items and sort keys read.
struct DistinctTop {
	nb::object top;
	std::vector<nb::object> items;
};
// The shape, or nullopt when the query carries `marker` (a split's own outer query), is a rollup,
// or has another shape.
std::optional<DistinctTop> distinct_top_shape(nb::handle query, const char *marker,
                                              std::initializer_list<const char *> kinds);
// The position of the first distinct item whose raw expression is the member a sort key orders by.
std::optional<size_t> matching_item(const DistinctTop &shape, nb::handle key);

// The inner query's rows and what the outer query reads of them.
struct DistinctRows {
	InnerRows rows;
	std::vector<nb::object> columns;     // <column_prefix><i>, one per item
	std::vector<nb::object> members;     // the synthetic concept's member of each column
	std::vector<nb::object> outer_items; // each member, under the item's own alias where it has one
};
// The inner query projects each item's raw expression under its column: with every filter of the
// query (`keep_top`), or without the top filter and distinct.
DistinctRows distinct_rows(nb::handle query, const DistinctTop &shape, const char *prefix, const char *column_prefix,
                           bool keep_top);
// The outer sort key over the item at `position`, in the key's direction; bare for a bare key.
nb::object outer_sort_key(const DistinctRows &rows, size_t position, nb::handle key);

} // namespace kelvo
