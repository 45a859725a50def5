#pragma once
// The judgements that come before a write: whether a value or a source's cells fit the column they
// go into, and comparisons that never fail. Every statement here is one that cannot fail: a failed
// statement would abort the caller's transaction.
#include "kelvo/common/core/python.hpp"
#include "kelvo/modelling/define/load_run.hpp"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kelvo {

// Whether every value of SQL type `from` converts to `to` without any chance of failing.
bool converts_without_fail(const std::string &from, const std::string &to);

// "(e IS NOT NULL AND TRY_CAST(e AS type) IS NULL) [OR e IS NULL]": the cell cannot be stored;
// `from` is the type of e when known (a cast that cannot fail is not tried).
std::string bad_cell(const std::string &e, const TableColumn &column, const std::string &from = "");

// A plain value into a column of `column_type`: whether it converts, by its type where that
// settles it, else by asking the database once.
bool literal_fits(nb::handle model, nb::handle value, const std::string &column_type);
// The literal for a column of `column_type`: cast to it where its own type differs, so that rows of
// one VALUES list never need a common type of their own.
std::string literal_for(nb::handle value, const std::string &column_type);

// `lhs = rhs` for values of the two types, never failing: where a conversion could fail the right
// side is tried as the left side's type (a value that does not convert matches nothing).
std::string safe_equals(const std::string &lhs, const std::string &lhs_type, const std::string &rhs,
                        const std::string &rhs_type);

// A plain value for `column` of `table`: its SQL, of the column's type; nullopt when the column
// cannot hold it (`missing` then tells a missing value for a column that requires one). A table
// without that column takes the value's own literal.
std::optional<std::string> fitted_literal(nb::handle model, const std::string &table, const std::string &column,
                                          nb::handle value, bool &missing);
// A refusal of a cell, as the database's own error class for it, with the load's message.
[[noreturn]] void refuse_cell(bool missing, const std::string &message);
// A frame column of `view` written into `column` of `table` (required: no row may miss it): the first
// row it does not fit is refused, "<head>frame column 'c' holds ..., which is no T<tail>".
void refuse_unfit_frame_column(nb::handle model, const std::string &view,
                               const std::map<std::string, std::string> &types, const std::string &frame_col,
                               const std::string &table, const std::string &column, bool required,
                               const std::string &head, const std::string &tail);

// The types of a relation's columns by lower-case name (no row is read).
std::map<std::string, std::string> source_types(nb::handle model, const std::string &source);

// The value's text in a refusal: what it "holds", or that it has none.
std::string fault_text(const TableColumn &column, bool missing, const std::string &shown_value);

// The columns of a frame the load scans that hold Python objects of no SQL type: DuckDB would fail
// reading them, so they are refused first, naming the column, its row and the value's type.
void refuse_untyped_frame_cells(nb::handle df, const std::vector<std::string> &columns, const std::string &place);

} // namespace kelvo
