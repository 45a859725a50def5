#pragma once
// The weighted bridge's views kept from a write's rows: each row with its weight column's value
// as its payload, and the views the bridge seeds from the key literal of a row inserted.
#include "kelvo/common/core/python.hpp"
#include "kelvo/rules/fivm/text_rows.hpp"

#include <map>
#include <optional>
#include <string>

namespace kelvo::fivm_upkeep {

void propagate_weighted(nb::handle proxy, nb::handle table, int op, nb::handle values, nb::handle table_cols,
                        nb::handle views, bool record);
// The one VALUES row of a plain INSERT in its table's column order, with the columns; nothing for
// several rows, an upsert that updates, or columns that do not fit the table.
struct OrderedRow {
	nb::object columns;
	nb::object row;
};
std::optional<OrderedRow> single_row(nb::handle proxy, nb::handle query, const InsertRow &row);
// Seeds each entry's view whose key column holds the entry's literal (compared as text).
void seed_entries(nb::handle proxy, nb::handle entries, const std::map<std::string, nb::object> &by_name);
// A statement's rows to the weighted views over its table; for an UPDATE (`old_rows` valid) the
// old rows are retracted first, unless only their weight changed.
void weighted_rows_in(nb::handle proxy, nb::handle table, nb::handle cols, int multiplicity, nb::handle old_rows,
                      nb::handle rows);
void reseed_rows_in(nb::handle proxy, nb::handle table, nb::handle cols, nb::handle rows);

} // namespace kelvo::fivm_upkeep
