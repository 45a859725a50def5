#pragma once
// What the writers of a define without filters share: the rows of one consequence, registered as
// a view whose columns are named by position, and the SQL that reads them.
#include "kelvo/common/core/python.hpp"

#include <optional>
#include <string>
#include <vector>

namespace kelvo {

// One consequence's rows: a view over columns "col_0" .. "col_<n-1>" and "__pos" (the row's position).
struct Selection {
	std::string view;
	nb::object df;
	size_t rows = 0;
};

// Runs the selection of `exprs` over the define query's model and filters (unrelated variables
// combined as a cross product); each column keeps the type the query gave it. With
// `generated_ids`, column "__id" holds a fresh random UUID text per row.
Selection select_rows(nb::handle query, nb::handle exprs, bool generated_ids = false);
// Registers given columns (lists of equal length) as a selection.
Selection frame_rows(nb::handle model, nb::handle columns);

// The quoted name of column `i`, and its text.
std::string col_sql(size_t i, const char *alias = nullptr);
std::string col_text_sql(size_t i, const char *alias = nullptr);
// The single-column key of the cells `cols`: the text of one, the composite identity text of several.
std::string key_text_sql(const std::vector<size_t> &cols, const char *alias = nullptr);

// ValueError naming the first row whose cell at one of `cols` is missing, before anything is written.
void refuse_missing_cells(const Selection &sel, const std::vector<size_t> &cols, const std::string &what);

// One value of the selection written into a column: the selection's column it reads (its SQL is
// `expr` when that is set), the column of the table it goes into, and what the refusal calls it.
struct SelectedCell {
	size_t col;
	std::string column, what, expr;
};
// The first row whose cell a column cannot hold is refused, before anything is written.
void refuse_unfit_cells(nb::handle model, const Selection &sel, const std::string &table,
                        const std::vector<SelectedCell> &cells);

// The SQL type of a reference to one of the concept's entities; VARCHAR for None.
std::string pk_sql_type(nb::handle concept_obj);
// The model's concept of that name, or None.
nb::object concept_named(nb::handle model, const std::optional<std::string> &name);

// A bridge key as stored: qualified by the concept's name where the mapping says so.
std::string stored_bridge_key(nb::handle mapping, bool source, const std::string &expr,
                              const std::string &concept_name);

// "CREATE TABLE IF NOT EXISTS t (c1 T1, ..., PRIMARY KEY (c1, ...))", all names quoted; the key
// is the first `key_count` columns (all of them when 0).
void create_edge_table(nb::handle model, const std::string &table, const std::vector<std::string> &cols,
                       const std::vector<std::string> &types, size_t key_count = 0);

// The member reference `var.<name>`, made from the concept's member of that name.
nb::object member_of_variable(nb::handle var, const std::string &name);
// The model of the define's query.
nb::object query_model(nb::handle query);

// ValueError when a registered where(...).define(...) rule heads the relation `cons` writes.
void check_no_conflicting_rule(nb::handle model, nb::handle cons);

void apply_entity_creation(nb::handle query, nb::handle cons);
void apply_property_or_primitive_relationship(nb::handle query, nb::handle cons);
void apply_relationship_call(nb::handle query, nb::handle cons);

} // namespace kelvo
