// kelvo_duckdb.loader_helpers._execute_concept_insertions: the collected concept rows of one load,
// written set-based: per frame-driven row template one statement over its source, per column list
// of literal rows one VALUES list. A row of a stored identity writes the members it names into the
// stored entity; the others are added. Everything that could refuse a row is judged first.
//
// The file, in order:
//   shared             which rows read a source, the member of a column, the identity columns
//   frame-driven rows  SourceRows: one row template's cells as a SELECT over its source, the
//                      refusals judged before it (look-ups, cells, required columns), whether the
//                      table is keyed by the identity, and the writes (write_source_rows)
//   literal rows       LiteralRow: the look-ups refused, the cells judged, the stored identities
//                      found, and one VALUES list per column list (write_literal_group)
//   the entries        the look-up texts, execute_concept_insertions and the binder
#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/module_attr.hpp"
#include "kelvo/common/core/statement_lock.hpp"
#include "kelvo/common/core/submodules.hpp"
#include "kelvo/database/load/loader_helpers.hpp"
#include "kelvo/database/load/sql_text.hpp"
#include "kelvo/language/schema/key_column.hpp"
#include "kelvo/language/schema/member_fields.hpp"
#include "kelvo/modelling/define/binders.hpp"
#include "kelvo/modelling/define/cell_checks.hpp"
#include "kelvo/modelling/define/fact_fields.hpp"
#include "kelvo/modelling/define/load_run.hpp"
#include "kelvo/modelling/define/loaders.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <vector>

namespace kelvo {

namespace {

// Whether a row names a frame column or a frame-keyed look-up: only such a row reads a source.
bool reads_a_source(nb::handle row) {
	for (auto [k, v] : nb::borrow<nb::dict>(row)) {
		if (nb::object fields = lookup_fields_of(v); fields.is_valid()) {
			for (auto [fk, fv] : nb::borrow<nb::dict>(fields)) {
				if (frame_column(fv)) {
					return true;
				}
			}
			continue;
		}
		if ((nb::isinstance<nb::str>(v) && !is_rendered_sql(v)) || frame_column(v)) {
			return true;
		}
	}
	return false;
}

// The member a column of the concept's table stores, by name; the column's own name when none.
std::string member_of_column(nb::handle concept_obj, const std::string &column) {
	for (auto [name, member] : nb::borrow<nb::dict>(concept_fields(concept_obj).properties)) {
		std::optional<std::string> col = member.is_none() ? std::nullopt : member_column_name(member);
		if (col && lower_ascii(*col) == lower_ascii(column)) {
			return text_of(name);
		}
	}
	return column;
}

// The identity columns of the concept's table: the members of its identity scheme, in key order.
std::vector<std::string> identity_columns(nb::handle concept_obj) {
	std::vector<std::string> out;
	for (auto [key, type] : identity_scheme(concept_obj)) {
		out.push_back(member_column(concept_member(concept_obj, key), key));
	}
	if (out.empty()) {
		out.push_back("id");
	}
	return out;
}

// The look-up's sub-select of the target's key: fields that are columns of `source` read the current
// source row. Comparisons are typed so that a value of another type matches nothing, never fails.
std::string lookup_select(nb::handle model, nb::handle lookup, const std::string *source,
                          const std::map<std::string, std::string> &source_column_types, const char *what) {
	nb::object target = as_concept_reference(lookup)->cpt;
	std::string table = table_of(target);
	std::vector<std::string> conds;
	for (auto [fk, fv] : nb::borrow<nb::dict>(lookup_fields_of(lookup))) {
		std::string field = text_of(fk);
		const TableColumn *column = table_column(model, table, field);
		std::string type = column ? column->type : std::string();
		std::string lhs = quote_identifier(field);
		if (DataColumnReference *c = source ? frame_column(fv) : nullptr) {
			std::string name = text_of(c->name);
			auto t = source_column_types.find(lower_ascii(name));
			conds.push_back(safe_equals(lhs, type, *source + "." + quote_identifier(name),
			                            t == source_column_types.end() ? type : t->second));
		} else if (as_python_scalar(fv).is_none()) {
			conds.push_back(lhs + " IS NULL");
		} else {
			std::optional<std::string> vt = literal_sql_type(fv);
			conds.push_back(safe_equals(lhs, type, sql_literal(fv), vt.value_or("")));
		}
	}
	return std::string("(SELECT ") + what + " FROM " + quote_identifier(table) + " WHERE " + join_sql(conds, " AND ") +
	       ")";
}

using Cell = RowCell;

// One row template over a frame or a table: the cells it writes and the SQL of each, read per row.
struct SourceRows {
	nb::object model, concept_obj;
	nb::object frame; // the frame the source scans; invalid for a table
	std::string table, source, label;
	std::vector<Cell> cells;
	std::vector<size_t> keys; // the identity cells, when the row names every one
	std::map<std::string, std::string> types;

	bool table_source() const {
		return !frame.is_valid();
	}
	nb::object df() const {
		return frame;
	}
	std::string where_source() const {
		return label;
	}
	// The row at `pos` of the frame: "row 1 (index 11)".
	std::string frame_row(nb::handle pos) const {
		return "row " + text_of(pos) + " (index " + repr_text(nb::object(df().attr("index").attr("tolist")())[pos]) +
		       ")";
	}
	std::string key_expr() const {
		std::vector<std::string> parts;
		for (size_t k : keys) {
			parts.push_back(cells[k].expr);
		}
		return parts.size() == 1 ? parts[0] : "(" + join_sql(parts, ", ") + ")";
	}
	std::string identity_shown(nb::handle value) const {
		if (keys.size() == 1) {
			return cells[keys[0]].name + "=" + repr_text(value);
		}
		std::vector<std::string> parts;
		for (size_t i = 0; i < keys.size(); ++i) {
			parts.push_back(cells[keys[i]].name + "=" + repr_text(nb::object(value[nb::int_(i)])));
		}
		return join_sql(parts, ", ");
	}
};

// The positions of the frame's rows whose identity is `value`, in frame order.
nb::object frame_positions(const SourceRows &s, nb::handle value) {
	// The scan keeps the frame's order, so the k-th flag is the k-th row's.
	nb::object flags = run_sql(s.model, "SELECT (" + s.key_expr() + ") IS NOT DISTINCT FROM ? AS hit FROM " + s.source,
	                           nb::make_tuple(value))
	                       .attr("df")()["hit"];
	return nb::module_::import_("numpy").attr("flatnonzero")(flags.attr("to_numpy")("dtype"_a = "bool"));
}

std::string select_cells(const SourceRows &s) {
	std::vector<std::string> parts;
	for (size_t i = 0; i < s.cells.size(); ++i) {
		parts.push_back(s.cells[i].expr + " AS c" + std::to_string(i));
	}
	return join_sql(parts, ", ");
}

// Two rows of the source with one identity and different values: the refusal names the identity,
// the first column that differs, both values and both rows.
[[noreturn]] void refuse_conflict(const SourceRows &s, nb::handle identity) {
	// In the source's order, so that the k-th row found is the frame's k-th row of this identity.
	nb::object found = fetch_all(model_con(s.model),
	                             py_text("SELECT " + select_cells(s) + " FROM " + s.source + " WHERE (" + s.key_expr() +
	                                     ") IS NOT DISTINCT FROM ?"),
	                             nb::make_tuple(identity));
	size_t other = 1, column = 0;
	for (; other < nb::len(found); ++other) {
		if (!found[0].equal(found[other])) {
			break;
		}
	}
	for (size_t i = 0; other < nb::len(found) && i < s.cells.size(); ++i) {
		if (!found[0][i].equal(found[other][i])) {
			column = i;
			break;
		}
	}
	std::string rows;
	if (s.table_source()) {
		rows = "two rows of " + s.where_source();
	} else {
		nb::object pos = frame_positions(s, identity);
		rows = "frame " + s.frame_row(pos[0]) + " and " + s.frame_row(pos[nb::int_(other)]);
	}
	std::string a = other < nb::len(found) ? repr_text(found[0][column]) : "?";
	std::string b = other < nb::len(found) ? repr_text(found[other][column]) : "?";
	raise_error(PyExc_ValueError, concept_name_of(s.concept_obj) + "." + s.cells[column].name + ": " + rows +
	                                  " have the one identity " + s.identity_shown(identity) +
	                                  " but different values in column " + repr_text(py_text(s.cells[column].shown)) +
	                                  ": " + a + " and " + b + "; nothing was loaded");
}

// The refusal of a look-up whose values match no target row (five at most), or more than one.
void refuse_source_lookup(const SourceRows &s, const Cell &cell) {
	std::vector<std::string> cols, given;
	for (auto [fk, fv] : nb::borrow<nb::dict>(lookup_fields_of(cell.lookup))) {
		if (DataColumnReference *c = frame_column(fv)) {
			std::string col = s.source + "." + quote_identifier(text_of(c->name));
			cols.push_back(col);
			given.push_back(col + " IS NOT NULL");
		}
	}
	std::string count = lookup_select(s.model, cell.lookup, &s.source, s.types, "count(*)");
	std::string shown_cols = cols.empty() ? std::string("1") : join_sql(cols, ", ");
	std::string all_given = given.empty() ? std::string("true") : join_sql(given, " AND ");
	nb::object target = as_concept_reference(cell.lookup)->cpt;
	std::string target_name = concept_name_of(target), member = member_of_column(s.concept_obj, cell.name);
	for (bool ambiguous : {false, true}) {
		nb::object found =
		    fetch_rows(s.model, "SELECT DISTINCT " + shown_cols + " FROM " + s.source + " WHERE " + all_given +
			                        " AND " + count + (ambiguous ? " > 1" : " = 0") + " ORDER BY ALL LIMIT 5");
		if (nb::len(found) == 0) {
			continue;
		}
		std::vector<std::string> shown;
		for (nb::handle r : found) {
			shown.push_back(nb::len(r) == 1 ? repr_text(r[0]) : repr_text(r));
		}
		raise_error(PyExc_ValueError,
		            creation_prefix(s.concept_obj) + repr_text(py_text(member)) + " by a look-up of " + target_name +
		                " from " + s.where_source() + ", whose value(s) match " +
		                (ambiguous ? "more than one " : "no ") + target_name + " row: " + join_sql(shown, ", ") +
		                ". Nothing was loaded. " +
		                (ambiguous ? "Look " + target_name + " up by fields that name one row."
		                           : "Create those " + target_name + " rows first, or drop them from the source."));
	}
}

// The first row whose cell `i` its column cannot hold, named by its place in the source.
void refuse_source_cell(const SourceRows &s, size_t i, const TableColumn &column) {
	const Cell &cell = s.cells[i];
	std::string bad = bad_cell(cell.expr, column, cell.from);
	std::string head = concept_name_of(s.concept_obj) + "." + cell.name + ": ";
	if (s.table_source()) {
		std::string id = s.keys.empty() ? std::string("NULL") : s.key_expr();
		nb::object row =
		    fetch_row(s.model, "SELECT " + id + ", " + cell.expr + " FROM " + s.source + " WHERE " + bad + " LIMIT 1");
		if (row.is_none()) {
			return;
		}
		std::string which = !s.keys.empty() && !row[0].is_none() ? "the row with " + s.identity_shown(row[0])
		                                                         : std::string("a row without an identity value");
		refuse_cell(row[1].is_none(),
		            head + "column " + repr_text(py_text(cell.shown)) + " of " + s.where_source() + ", " + which +
		                ", " + fault_text(column, row[1].is_none(), repr_text(row[1])) + "; nothing was loaded");
	}
	nb::object flags = run_sql(s.model, "SELECT " + bad + " AS bad FROM " + s.source).attr("df")()["bad"];
	nb::object arr = flags.attr("fillna")(false).attr("to_numpy")("dtype"_a = "bool");
	if (!truthy(arr.attr("any")())) {
		return;
	}
	nb::object pos = arr.attr("argmax")();
	nb::object value = s.df()[py_text(cell.column)].attr("iloc")[pos];
	bool missing = truthy(nb::module_::import_("pandas").attr("isna")(value));
	refuse_cell(missing, head + "frame column " + repr_text(py_text(cell.shown)) + ", " + s.frame_row(pos) + " " +
	                         fault_text(column, missing, repr_text(value)) + "; nothing was loaded");
}

// What the table requires that no cell of the row gives: a column without a default.
std::vector<const TableColumn *> unnamed_required(const TableColumns &columns, const std::vector<std::string> &named) {
	std::set<std::string> given;
	for (const std::string &n : named) {
		given.insert(lower_ascii(n));
	}
	std::vector<const TableColumn *> out;
	for (auto &[name, column] : columns) {
		if (!column.nullable && !column.has_default && !given.count(name)) {
			out.push_back(&column);
		}
	}
	return out;
}

// Whether every key of the table is over the identity columns exactly: an insert of identities the
// table does not hold then meets no key of a stored row. A table the caller made may have others.
bool keyed_by_identity(nb::handle model, const std::string &table, const std::vector<std::string> &identity) {
	std::set<std::string> wanted;
	for (const std::string &id : identity) {
		wanted.insert(lower_ascii(id));
	}
	nb::object keys = fetch_all(model_con(model),
	                            py_text("SELECT constraint_column_names FROM duckdb_constraints() WHERE table_name = ? "
	                                    "AND database_name = current_database() AND schema_name = current_schema() "
	                                    "AND constraint_type IN ('PRIMARY KEY', 'UNIQUE')"),
	                            nb::make_tuple(py_text(table)));
	for (nb::handle row : keys) {
		std::set<std::string> columns;
		for (nb::handle c : row[0]) {
			columns.insert(lower_ascii(text_of(c)));
		}
		if (columns != wanted) {
			return false;
		}
	}
	return true;
}

// Writes rows of `source` (typed SQL per cell) into the table. With identity cells, a row of a stored
// identity writes the other cells into that entity and the rest are added; `unique` says no identity
// repeats in the source, `stored` that the table may hold some of them. Without, every row is new.
void upsert(nb::handle model, const std::string &table, const std::vector<Cell> &cells, const std::vector<size_t> &keys,
            const std::string &source, bool unique, bool stored, bool generate_id) {
	std::string q = quote_identifier(table);
	std::vector<std::string> names, values;
	for (size_t i = 0; i < cells.size(); ++i) {
		names.push_back(quote_identifier(cells[i].name));
		values.push_back("kelvo_src.c" + std::to_string(i));
	}
	if (generate_id) {
		names.push_back(quote_identifier("id"));
		values.push_back("uuid()");
	}
	std::vector<std::string> selected;
	for (size_t i = 0; i < cells.size(); ++i) {
		selected.push_back(cells[i].expr + " AS c" + std::to_string(i));
	}
	std::string rows = "(SELECT " + std::string(unique ? "" : "DISTINCT ") + join_sql(selected, ", ") + " FROM " +
	                   source + ") AS kelvo_src";
	if (keys.empty()) {
		write_rows(model, table,
		           "INSERT OR IGNORE INTO " + q + " (" + join_sql(names, ", ") + ") SELECT " + join_sql(values, ", ") +
		               " FROM " + rows);
		return;
	}
	std::vector<std::string> match;
	for (size_t k : keys) {
		match.push_back("kelvo_stored." + quote_identifier(cells[k].name) + " = kelvo_src.c" + std::to_string(k));
	}
	RowUpdate update{table, "kelvo_stored", {}, rows, join_sql(match, " AND ")};
	for (size_t i = 0; i < cells.size(); ++i) {
		if (std::find(keys.begin(), keys.end(), i) == keys.end()) {
			update.sets.emplace_back(quote_identifier(cells[i].name), "kelvo_src.c" + std::to_string(i));
		}
	}
	if (stored && !update.sets.empty()) {
		write_update(model, update);
	}
	std::vector<std::string> identity;
	for (size_t k : keys) {
		identity.push_back(cells[k].name);
	}
	// An empty table holds none of the identities: nothing to leave out.
	std::string fresh =
	    stored ? " WHERE NOT EXISTS (SELECT 1 FROM " + q + " AS kelvo_stored WHERE " + join_sql(match, " AND ") + ")"
		       : std::string();
	write_rows(model, table,
	           std::string(keyed_by_identity(model, table, identity) ? "INSERT INTO " : "INSERT OR IGNORE INTO ") + q +
	               " (" + join_sql(names, ", ") + ") SELECT " + join_sql(values, ", ") + " FROM " + rows + fresh);
}

// The cell's SQL read as its column's type where the two differ (judged to convert first).
std::string typed(const std::string &expr, const std::string &from, const TableColumn *column) {
	if (!column || from.empty() || lower_ascii(from) == lower_ascii(column->type)) {
		return expr;
	}
	return "CAST(" + expr + " AS " + column->type + ")";
}

// A cell rendered from a plain value: judged by the value where it is known, by the database
// otherwise; afterwards its SQL is of the column's type.
void judge_rendered_cell(nb::handle model, nb::handle concept_obj, Cell &cell, const TableColumn &column,
                         const std::string &place) {
	bool missing, fits;
	std::string shown;
	if (cell.value.is_valid()) {
		missing = as_python_scalar(cell.value).is_none();
		fits = missing || literal_fits(model, cell.value, column.type);
		shown = missing ? "" : sql_literal(cell.value);
		if (fits) {
			cell.expr = literal_for(cell.value, column.type);
		}
	} else {
		std::string cast =
		    column.type.empty() ? "true" : "TRY_CAST((" + cell.expr + ") AS " + column.type + ") IS NOT NULL";
		nb::object verdict = fetch_row(model, "SELECT (" + cell.expr + ") IS NULL, " + cast);
		missing = truthy(verdict[0]);
		fits = missing || truthy(verdict[1]);
		shown = cell.expr;
		if (fits && !missing && !column.type.empty()) {
			cell.expr = "CAST((" + cell.expr + ") AS " + column.type + ")";
		}
	}
	if (!fits || (missing && !column.nullable)) {
		refuse_cell(missing, concept_name_of(concept_obj) + "." + cell.name + ": " + place + " " +
		                         fault_text(column, missing, shown) + "; nothing was loaded");
	}
	cell.from = column.type;
}

// One row template over a source: judged over the whole source, then written.
void write_source_rows(SourceRows &s) {
	bool generate_id =
	    has_writable_id_column(s.model, py_text(s.table)) &&
	    std::none_of(s.cells.begin(), s.cells.end(), [](const Cell &c) { return lower_ascii(c.name) == "id"; });
	std::vector<std::string> identity = identity_columns(s.concept_obj);
	for (const std::string &id : identity) {
		for (size_t i = 0; i < s.cells.size(); ++i) {
			if (lower_ascii(s.cells[i].name) == lower_ascii(id)) {
				s.keys.push_back(i);
			}
		}
	}
	if (s.keys.size() != identity.size()) {
		s.keys.clear();
	}
	const TableColumns &columns = table_columns(s.model, s.table);
	if (!s.table_source() && s.source.rfind("temp_df_", 0) == 0) {
		std::vector<std::string> read;
		for (const Cell &c : s.cells) {
			if (c.direct) {
				read.push_back(c.column);
			}
		}
		refuse_untyped_frame_cells(s.df(), read, concept_name_of(s.concept_obj));
	}
	s.types = source_types(s.model, s.source);
	std::vector<std::string> flags;
	std::vector<std::pair<size_t, bool>> flagged; // cell, and whether it is a look-up's
	for (size_t i = 0; i < s.cells.size(); ++i) {
		Cell &cell = s.cells[i];
		if (cell.lookup.is_valid()) {
			std::vector<std::string> given;
			bool missing_value = false; // a look-up of a missing value is a missing link
			for (auto [fk, fv] : nb::borrow<nb::dict>(lookup_fields_of(cell.lookup))) {
				if (DataColumnReference *c = frame_column(fv)) {
					given.push_back(s.source + "." + quote_identifier(text_of(c->name)) + " IS NOT NULL");
				} else {
					missing_value = missing_value || as_python_scalar(fv).is_none();
				}
			}
			std::string count = lookup_select(s.model, cell.lookup, &s.source, s.types, "count(*)");
			given.push_back(count + " = 0");
			flags.push_back("bool_or(" + (missing_value ? std::string("false") : "(" + join_sql(given, " AND ") + ")") +
			                " OR " + count + " > 1)");
			flagged.emplace_back(i, true);
			cell.expr = lookup_select(s.model, cell.lookup, &s.source, s.types,
			                          quoted_pk(as_concept_reference(cell.lookup)->cpt).c_str());
			continue;
		}
		const TableColumn *column = table_column(s.model, s.table, cell.name);
		if (!cell.direct && column) {
			judge_rendered_cell(s.model, s.concept_obj, cell, *column, "a literal of the creation");
			continue;
		}
		if (cell.direct) {
			auto t = s.types.find(lower_ascii(cell.column));
			cell.from = t == s.types.end() ? std::string() : t->second;
		}
		if (column) {
			std::string bad = bad_cell(cell.expr, *column, cell.from);
			if (bad != "false") {
				flags.push_back("bool_or(" + bad + ")");
				flagged.emplace_back(i, false);
			}
		}
	}
	bool unique = true;
	if (!s.keys.empty()) {
		std::string k = s.key_expr();
		flags.push_back("count(*) = count(DISTINCT " + k + ")");
	}
	if (!flags.empty()) {
		nb::object verdict = fetch_row(s.model, "SELECT " + join_sql(flags, ", ") + " FROM " + s.source);
		for (size_t f = 0; f < flagged.size(); ++f) {
			if (!truthy(verdict[nb::int_(f)])) {
				continue;
			}
			auto [i, lookup] = flagged[f];
			if (lookup) {
				refuse_source_lookup(s, s.cells[i]);
			} else {
				refuse_source_cell(s, i, *table_column(s.model, s.table, s.cells[i].name));
			}
		}
		if (!s.keys.empty()) {
			nb::object all = verdict[nb::int_(flagged.size())];
			unique = all.is_none() || truthy(all);
		}
	}
	if (!unique) {
		std::string key_cols;
		for (size_t k : s.keys) {
			key_cols += (key_cols.empty() ? "" : ", ") + std::string("c") + std::to_string(k);
		}
		nb::object conflict =
		    fetch_row(s.model, "SELECT " + key_cols + " FROM (SELECT DISTINCT " + select_cells(s) + " FROM " +
			                       s.source + ") GROUP BY " + key_cols + " HAVING count(*) > 1 LIMIT 1");
		if (!conflict.is_none()) {
			refuse_conflict(s, s.keys.size() == 1 ? nb::object(conflict[0]) : nb::object(nb::tuple(conflict)));
		}
	}
	std::vector<std::string> named;
	for (const Cell &c : s.cells) {
		named.push_back(c.name);
	}
	std::string q = quote_identifier(s.table);
	std::vector<const TableColumn *> required = unnamed_required(columns, named);
	if (!required.empty()) {
		std::string new_rows = "SELECT 1 FROM " + s.source;
		if (!s.keys.empty()) {
			std::vector<std::string> match;
			for (size_t k : s.keys) {
				match.push_back("kelvo_stored." + quote_identifier(s.cells[k].name) + " = " + s.cells[k].expr);
			}
			new_rows +=
			    " WHERE NOT EXISTS (SELECT 1 FROM " + q + " AS kelvo_stored WHERE " + join_sql(match, " AND ") + ")";
		}
		if (!fetch_row(s.model, new_rows + " LIMIT 1").is_none()) {
			refuse_cell(true, concept_name_of(s.concept_obj) + "." +
			                      member_of_column(s.concept_obj, required[0]->name) + ": the rows of " +
			                      s.where_source() +
			                      " that make new entities have no value, and the "
			                      "column requires one; nothing was loaded");
		}
	}
	std::vector<Cell> cells = s.cells;
	for (Cell &c : cells) {
		c.expr = typed(c.expr, c.from, table_column(s.model, s.table, c.name));
	}
	bool stored = !fetch_row(s.model, "SELECT 1 FROM " + q + " LIMIT 1").is_none();
	upsert(s.model, s.table, cells, s.keys, s.source, unique, stored, generate_id);
}

// A literal row as its fact's place in the define: "fact 2" (or "a literal row").
std::string fact_place(LoadRun *run, nb::handle row) {
	std::optional<size_t> at = run ? run->row_fact(row) : std::nullopt;
	return at ? "fact " + std::to_string(*at) + " of the define" : std::string("a literal row");
}

struct LiteralRow {
	nb::object row;
	std::vector<std::string> names, exprs;
	std::vector<nb::object> values, lookups; // the plain value or the look-up of each cell, or invalid
};

// Literal rows of one identity that differ are refused before any is written; exact repeats
// collapse into the first, which alone is kept.
std::vector<size_t> refuse_literal_conflicts(nb::handle concept_obj, const std::vector<LiteralRow> &rows,
                                             const std::vector<std::string> &identity) {
	LoadRun *run = LoadRun::current();
	std::map<std::vector<std::string>, const LiteralRow *> seen;
	std::vector<size_t> kept;
	for (size_t at = 0; at < rows.size(); ++at) {
		const LiteralRow &r = rows[at];
		std::vector<std::string> key;
		for (const std::string &id : identity) {
			auto k = std::find_if(r.names.begin(), r.names.end(),
			                      [&](const std::string &n) { return lower_ascii(n) == lower_ascii(id); });
			if (k == r.names.end()) {
				key.clear();
				break;
			}
			key.push_back(r.exprs[static_cast<size_t>(k - r.names.begin())]);
		}
		if (key.empty()) {
			kept.push_back(at);
			continue;
		}
		auto [it, fresh] = seen.emplace(key, &r);
		if (fresh) {
			kept.push_back(at);
			continue;
		}
		const LiteralRow &first = *it->second;
		std::map<std::string, std::string> a, b;
		for (size_t i = 0; i < first.names.size(); ++i) {
			a[first.names[i]] = first.exprs[i];
		}
		for (size_t i = 0; i < r.names.size(); ++i) {
			b[r.names[i]] = r.exprs[i];
		}
		if (a == b) {
			continue;
		}
		std::string column;
		for (auto &[n, v] : b) {
			if (!a.count(n) || a[n] != v) {
				column = n;
				break;
			}
		}
		if (column.empty()) {
			for (auto &[n, v] : a) {
				if (!b.count(n)) {
					column = n;
					break;
				}
			}
		}
		auto shown = [&](std::map<std::string, std::string> &m) { return m.count(column) ? m[column] : "no value"; };
		std::optional<size_t> p1 = run ? run->row_fact(first.row) : std::nullopt;
		std::optional<size_t> p2 = run ? run->row_fact(r.row) : std::nullopt;
		std::string places = p1 && p2
		                         ? "facts " + std::to_string(*p1) + " and " + std::to_string(*p2) + " of the define"
		                         : fact_place(run, first.row) + " and " + fact_place(run, r.row);
		std::vector<std::string> ids;
		for (size_t i = 0; i < identity.size(); ++i) {
			ids.push_back(identity[i] + "=" + key[i]);
		}
		raise_error(PyExc_ValueError, concept_name_of(concept_obj) + "." + member_of_column(concept_obj, column) +
		                                  ": " + places + " have the one identity " + join_sql(ids, ", ") +
		                                  " but different values: " + shown(a) + " and " + shown(b) +
		                                  "; nothing was loaded");
	}
	return kept;
}

// A literal look-up names one target row; the refusal names the fact and the look-up.
void refuse_literal_lookups(nb::handle model, nb::handle concept_obj, const std::vector<const LiteralRow *> &rows) {
	LoadRun *run = LoadRun::current();
	std::vector<std::string> counts;
	std::vector<std::pair<const LiteralRow *, size_t>> where;
	for (const LiteralRow *r : rows) {
		for (size_t i = 0; i < r->lookups.size(); ++i) {
			if (r->lookups[i].is_valid()) {
				counts.push_back(lookup_select(model, r->lookups[i], nullptr, {}, "count(*)"));
				where.emplace_back(r, i);
			}
		}
	}
	if (counts.empty()) {
		return;
	}
	nb::object found = fetch_row(model, "SELECT " + join_sql(counts, ", "));
	for (size_t n = 0; n < where.size(); ++n) {
		auto [r, i] = where[n];
		long long matches = nb::cast<long long>(found[nb::int_(n)]);
		bool any_null = false;
		std::vector<std::string> shown;
		for (auto [k, v] : nb::borrow<nb::dict>(lookup_fields_of(r->lookups[i]))) {
			shown.push_back(text_of(k) + "=" + repr_text(v));
			any_null = any_null || as_python_scalar(v).is_none();
		}
		if (matches == 1 || (matches == 0 && any_null)) {
			continue; // a look-up of a missing value is a missing link
		}
		nb::object target = as_concept_reference(r->lookups[i])->cpt;
		raise_error(PyExc_ValueError, creation_prefix(concept_obj) +
		                                  repr_text(py_text(member_of_column(concept_obj, r->names[i]))) + " in " +
		                                  fact_place(run, r->row) + " to " + concept_name_of(target) + ".lookup(" +
		                                  join_sql(shown, ", ") + "), which matches " +
		                                  (matches ? "more than one row" : "no row") + ". Nothing was loaded. " +
		                                  (matches ? std::string("Look it up by fields that name one row.")
		                                           : std::string("Create the target first, or correct the lookup.")));
	}
}

// Judges each cell of the literal rows against its column; the cells' SQL is then of its type.
void judge_literal_cells(nb::handle model, nb::handle concept_obj, const std::string &table,
                         std::vector<LiteralRow *> &rows) {
	LoadRun *run = LoadRun::current();
	for (LiteralRow *r : rows) {
		for (size_t i = 0; i < r->names.size(); ++i) {
			const TableColumn *column = table_column(model, table, r->names[i]);
			if (!column || r->lookups[i].is_valid()) {
				continue;
			}
			Cell cell{r->names[i], r->exprs[i], r->names[i], "", "", false, {}, r->values[i]};
			judge_rendered_cell(model, concept_obj, cell, *column, fact_place(run, r->row));
			r->exprs[i] = cell.expr;
		}
	}
}

// The identity values of the literal rows that the table holds already.
bool any_stored(nb::handle model, const std::string &table, const std::vector<std::string> &identity,
                const std::vector<LiteralRow *> &rows) {
	std::vector<std::string> tuples;
	for (LiteralRow *r : rows) {
		std::vector<std::string> key;
		for (const std::string &id : identity) {
			for (size_t i = 0; i < r->names.size(); ++i) {
				if (lower_ascii(r->names[i]) == lower_ascii(id)) {
					key.push_back(r->exprs[i]);
				}
			}
		}
		if (key.size() == identity.size()) {
			tuples.push_back("(" + join_sql(key, ", ") + ")");
		}
	}
	if (tuples.empty()) {
		return false;
	}
	std::vector<std::string> cols;
	for (const std::string &id : identity) {
		cols.push_back(quote_identifier(id));
	}
	return !fetch_row(model, "SELECT 1 FROM " + quote_identifier(table) + " WHERE (" + join_sql(cols, ", ") + ") IN (" +
	                             join_sql(tuples, ", ") + ") LIMIT 1")
	            .is_none();
}

// The literal rows of one column list: judged, then written as one VALUES list.
void write_literal_group(nb::handle model, nb::handle concept_obj, const std::string &table,
                         const std::vector<std::string> &identity, std::vector<LiteralRow *> rows, bool generate_id) {
	LoadRun *run = LoadRun::current();
	const LiteralRow &first = *rows[0];
	judge_literal_cells(model, concept_obj, table, rows);
	std::vector<size_t> keys;
	for (const std::string &id : identity) {
		for (size_t i = 0; i < first.names.size(); ++i) {
			if (lower_ascii(first.names[i]) == lower_ascii(id)) {
				keys.push_back(i);
			}
		}
	}
	if (keys.size() != identity.size()) {
		keys.clear();
	}
	bool stored = !keys.empty() && any_stored(model, table, identity, rows);
	std::vector<std::string> values;
	for (LiteralRow *r : rows) {
		values.push_back("(" + join_sql(r->exprs, ", ") + ")");
	}
	std::vector<Cell> cells;
	std::vector<std::string> aliases;
	for (size_t i = 0; i < first.names.size(); ++i) {
		cells.push_back(
		    Cell{first.names[i], "kelvo_rows.c" + std::to_string(i), first.names[i], "", "", false, {}, {}});
		aliases.push_back("c" + std::to_string(i));
	}
	std::string source = "(VALUES " + join_sql(values, ", ") + ") AS kelvo_rows(" + join_sql(aliases, ", ") + ")";
	std::vector<const TableColumn *> required = unnamed_required(table_columns(model, table), first.names);
	if (!required.empty()) {
		// Rows of stored identities take what they do not name from the stored entity; a new one has none.
		size_t fresh = 0;
		if (stored) {
			std::vector<std::string> numbered, match;
			for (size_t r = 0; r < rows.size(); ++r) {
				numbered.push_back("(" + std::to_string(r) + ", " + join_sql(rows[r]->exprs, ", ") + ")");
			}
			for (size_t k : keys) {
				match.push_back("kelvo_stored." + quote_identifier(first.names[k]) + " = kelvo_rows.c" +
				                std::to_string(k));
			}
			nb::object row =
			    fetch_row(model, "SELECT kelvo_rows.kelvo_pos FROM (VALUES " + join_sql(numbered, ", ") +
				                     ") AS kelvo_rows(kelvo_pos, " + join_sql(aliases, ", ") +
				                     ") WHERE NOT EXISTS (SELECT 1 FROM " + quote_identifier(table) +
				                     " AS kelvo_stored WHERE " + join_sql(match, " AND ") + ") ORDER BY 1 LIMIT 1");
			fresh = row.is_none() ? rows.size() : nb::cast<size_t>(row[0]);
		}
		if (fresh < rows.size()) {
			refuse_cell(true, concept_name_of(concept_obj) + "." + member_of_column(concept_obj, required[0]->name) +
			                      ": " + fact_place(run, rows[fresh]->row) +
			                      " has no value, and the column requires one; nothing was loaded");
		}
	}
	if (!stored) {
		std::vector<std::string> names;
		for (const std::string &n : first.names) {
			names.push_back(quote_identifier(n));
		}
		if (generate_id) {
			names.push_back(quote_identifier("id"));
			for (std::string &v : values) {
				v.insert(v.size() - 1, ", uuid()");
			}
		}
		write_rows(model, table,
		           std::string(keys.empty() || !keyed_by_identity(model, table, identity) ? "INSERT OR IGNORE INTO "
		                                                                                  : "INSERT INTO ") +
		               quote_identifier(table) + " (" + join_sql(names, ", ") + ") VALUES " + join_sql(values, ", "));
		return;
	}
	upsert(model, table, cells, keys, source, true, true, generate_id);
}

} // namespace

void write_template_rows(nb::handle model, nb::handle concept_obj, const std::string &source, const std::string &label,
                         nb::handle frame, std::vector<RowCell> cells) {
	SourceRows s;
	s.model = nb::borrow(model);
	s.concept_obj = nb::borrow(concept_obj);
	s.frame = frame.is_valid() ? nb::borrow(frame) : nb::object();
	s.table = table_of(concept_obj);
	s.source = source;
	s.label = label;
	s.cells = std::move(cells);
	write_source_rows(s);
}

std::string lookup_count(nb::handle model, nb::handle lookup) {
	return lookup_select(model, lookup, nullptr, {}, "count(*)");
}

std::string lookup_subselect(nb::handle model, nb::handle lookup, const std::string *source) {
	std::map<std::string, std::string> types;
	if (source) {
		types = source_types(model, *source);
	}
	return lookup_select(model, lookup, source, types, quoted_pk(as_concept_reference(lookup)->cpt).c_str());
}

void execute_concept_insertions(nb::handle model, nb::handle concept_df, nb::handle concept_literal_rows) {
	LoadRun *run = LoadRun::current();
	for (auto [concept_obj, rows] : nb::borrow<nb::dict>(concept_literal_rows)) {
		std::string table = table_of(concept_obj);
		nb::object shared = nb::borrow<nb::dict>(concept_df).get(concept_obj, nb::none());
		bool has_id = has_writable_id_column(model, py_text(table));
		std::vector<std::string> identity = identity_columns(concept_obj);
		std::vector<std::string> group_order;
		std::map<std::string, std::vector<LiteralRow *>> groups;
		std::vector<LiteralRow> literal_rows;
		literal_rows.reserve(nb::len(rows));
		for (nb::handle row : rows) {
			nb::object wrapper = run ? run->row_wrapper(row) : nb::object();
			if (!wrapper.is_valid() && truthy(shared) && (!run || reads_a_source(row))) {
				wrapper = shared;
			}
			if (wrapper.is_valid() && truthy(wrapper)) {
				std::vector<Cell> cells;
				std::string source = wrapper_source(model, wrapper);
				for (auto [k, v] : nb::borrow<nb::dict>(row)) {
					Cell cell{text_of(k), "", text_of(k), "", "", false, {}, {}};
					if (lookup_fields_of(v).is_valid()) {
						cell.lookup = nb::borrow(v);
					} else if (is_rendered_sql(v)) {
						cell.expr = text_of(v);
						cell.value = run ? run->cell_value(row, cell.name) : nb::object();
					} else {
						// Any other text names a column of the source: it is never spliced as SQL.
						DataColumnReference *c = frame_column(v);
						cell.shown = cell.column = text_of(c ? c->name : v);
						cell.expr = source + "." + quote_identifier(cell.column);
						cell.direct = true;
					}
					cells.push_back(cell);
				}
				bool table = is_table_wrapper(wrapper);
				write_template_rows(model, concept_obj, source,
				                    table ? "table " + repr_text(nb::cast<TableWrapper &>(wrapper).name)
				                          : std::string("the frame"),
				                    table ? nb::handle() : nb::handle(wrapper_frame(wrapper)), std::move(cells));
				continue;
			}
			LiteralRow lit;
			lit.row = nb::borrow(row);
			for (auto [k, v] : nb::borrow<nb::dict>(row)) {
				std::string name = text_of(k);
				bool is_lookup = lookup_fields_of(v).is_valid();
				lit.names.push_back(name);
				lit.exprs.push_back(is_lookup ? lookup_subselect(model, v, nullptr) : text_of(v));
				lit.lookups.push_back(is_lookup ? nb::borrow(v) : nb::object());
				lit.values.push_back(run && !is_lookup ? run->cell_value(row, name) : nb::object());
			}
			literal_rows.push_back(std::move(lit));
		}
		for (size_t at : refuse_literal_conflicts(concept_obj, literal_rows, identity)) {
			LiteralRow *r = &literal_rows[at];
			std::vector<std::string> quoted;
			for (const std::string &n : r->names) {
				quoted.push_back(quote_identifier(n));
			}
			std::string key = join_sql(quoted, ", ");
			if (!groups.count(key)) {
				group_order.push_back(key);
			}
			groups[key].push_back(r);
		}
		for (const std::string &key : group_order) {
			refuse_literal_lookups(model, concept_obj, {groups[key].begin(), groups[key].end()});
		}
		for (const std::string &key : group_order) {
			std::vector<LiteralRow *> &group = groups[key];
			bool names_id = std::any_of(group[0]->names.begin(), group[0]->names.end(),
			                            [](const std::string &n) { return lower_ascii(n) == "id"; });
			write_literal_group(model, concept_obj, table, identity, group, has_id && !names_id);
		}
	}
}

void bind_concept_insertions(nb::module_ &) {
	nb::module_ m = submodule("kelvo_duckdb.loader_helpers");
	m.def(
	    "_execute_concept_insertions",
	    [](nb::handle model, nb::handle concept_df, nb::handle rows) {
		    execute_concept_insertions(model, concept_df, rows);
	    },
	    "model"_a, "concept_df"_a, "concept_literal_rows"_a);
}

} // namespace kelvo
