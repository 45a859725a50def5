#pragma once
// The rows a write's text gives, as the text fallbacks propagate them: an INSERT's VALUES rows
// with their placeholders resolved, and the whole rows a DELETE or UPDATE pins with equalities.
// The text is read by the proxy's Python-free readers (database/proxy/write_shapes.hpp).
#include "kelvo/common/core/python.hpp"

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kelvo::fivm_upkeep {

// The INSERT's VALUES rows with their placeholders resolved, and the names of its column list.
struct InsertRow {
	nb::object table;
	std::vector<nb::list> rows;
	nb::list values;                              // the first row
	std::optional<std::vector<nb::object>> given; // the column list, when there is one
	bool several = false;
};
std::optional<InsertRow> read_insert(nb::handle query, nb::handle params);

// The names, lower-cased.
std::set<std::string> lowered(nb::handle names);
// The row in the table's column order, or None when the statement does not give every column.
nb::object order_row(const InsertRow &row, nb::handle table_cols);
// The names of a column list as Python texts.
std::vector<nb::object> column_names(nb::handle list);

// Each `column = value` of the conjuncts, from placeholder `start` on: ({column: value}, the
// placeholder after them), or None when one is no equality or lacks its parameter.
nb::object parse_equalities(nb::handle proxy, nb::handle conjuncts, nb::handle params, nb::handle start);

// A DELETE or UPDATE of the whole row read off its text: the rows to retract and to add, or
// nothing when the text does not pin every column.
struct TextChange {
	nb::object table;
	nb::object retract; // a row, or None
	nb::object add;     // a row, or None
};
enum class Read { none, refused, read };
Read read_change(nb::handle proxy, nb::handle query, nb::handle params, TextChange &out);

// Whether an INSERT's text replaces rows it meets (ON CONFLICT DO UPDATE, INSERT OR REPLACE).
bool upsert_updates(nb::handle query);

} // namespace kelvo::fivm_upkeep
