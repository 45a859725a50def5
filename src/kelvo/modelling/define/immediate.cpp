/*
 * Turns a query's result, or ready-made columns, into a frame registered with the model, then
 * builds the SQL and the checks that writers run against it. Both entry points go through
 * register_selection, which renames columns by position; the SQL helpers and the checks rely on
 * that "col_<i>" naming and on "__pos" for row numbers. The refuse_ checks report that nothing was
 * written, so they have to run before the first write of a define.
 */
#include "kelvo/modelling/define/immediate.hpp"

#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/module_attr.hpp"
#include "kelvo/common/state/model_state.hpp"
#include "kelvo/database/load/sql_text.hpp"
#include "kelvo/language/query/query_objects.hpp"
#include "kelvo/language/schema/composite_key.hpp"
#include "kelvo/language/schema/concept_schema.hpp"
#include "kelvo/language/schema/model_access.hpp"
#include "kelvo/language/schema/relationship.hpp"
#include "kelvo/modelling/define/cell_checks.hpp"
#include "kelvo/modelling/define/fact_fields.hpp"
#include "kelvo/modelling/define/load_run.hpp"

namespace kelvo {

namespace {

// Columns are renamed by position, so three selected expressions become col_0, col_1 and col_2
// even when their own names repeat. The count is taken before "__pos" and "__id" are added, which
// keeps those two out of the numbering.
Selection register_selection(nb::handle model, nb::object df, bool generated_ids) {
	size_t n = nb::len(nb::object(df.attr("columns")));
	nb::list names;
	for (size_t i = 0; i < n; ++i) {
		names.append(py_text("col_" + std::to_string(i)));
	}
	df = df.attr("set_axis")(names, "axis"_a = 1);
	size_t rows = nb::len(df);
	// SQL promises no row order, so each row carries its zero-based position; refuse_unfit_cells
	// sorts by it and uses it to find the row's index label.
	df["__pos"] = nb::module_::import_("builtins").attr("range")(rows);
	if (generated_ids) {
		nb::object uuid4 = nb::module_::import_("uuid").attr("uuid4");
		nb::list ids;
		for (size_t i = 0; i < rows; ++i) {
			ids.append(str_of(uuid4()));
		}
		// Ids are stored as text in the frame instead of being computed in SQL, so a row keeps the
		// same id however often the selection is read.
		df["__id"] = ids;
	}
	Selection sel;
	sel.df = df;
	sel.rows = rows;
	// Registration comes last, once the frame has all its columns.
	sel.view = register_frame(model, df);
	return sel;
}

} // namespace

nb::object query_model(nb::handle query) {
	Query *q = as_query(query);
	if (!q) {
		raise_error(PyExc_TypeError, "a define without filters runs on a query, got " + repr_text(query));
	}
	return q->model;
}

Selection select_rows(nb::handle query, nb::handle exprs, bool generated_ids) {
	nb::object model = query_model(query);
	// query_model has already raised for anything but a query, so the dereference holds. The
	// selection runs on a new query with the same model and filters.
	nb::object q = new_query(model, as_query(query)->filters);
	nb::object sel = q.attr("select")(*nb::tuple(exprs));
	// Unrelated variables of the consequence combine as a cross product.
	instance_dict(sel)["_allow_cross_join"] = true;
	nb::object df = sel.attr("to_df")();
	return register_selection(model, df, generated_ids);
}

Selection frame_rows(nb::handle model, nb::handle columns) {
	return register_selection(model, nb::module_::import_("pandas").attr("DataFrame")(columns), false);
}

std::string col_sql(size_t i, const char *alias) {
	// The alias is put in unquoted, so it must already be a valid identifier; a null alias leaves
	// the column unprefixed.
	return (alias ? std::string(alias) + "." : std::string()) + quote_identifier("col_" + std::to_string(i));
}

std::string col_text_sql(size_t i, const char *alias) {
	return "CAST(" + col_sql(i, alias) + " AS VARCHAR)";
}

std::string key_text_sql(const std::vector<size_t> &cols, const char *alias) {
	std::vector<std::string> parts;
	for (size_t c : cols) {
		parts.push_back(col_text_sql(c, alias));
	}
	// A single key column stays a plain text cast; only several columns are combined into a
	// composite key.
	return parts.size() == 1 ? parts[0] : composite_key_sql(parts);
}

void refuse_missing_cells(const Selection &sel, const std::vector<size_t> &cols, const std::string &what) {
	if (cols.empty() || sel.rows == 0) {
		return;
	}
	nb::list names;
	for (size_t c : cols) {
		names.append(py_text("col_" + std::to_string(c)));
	}
	// One flag per row, set when at least one of the named columns is missing there; isna counts
	// NaN and NaT as well as None.
	nb::object mask = sel.df[names].attr("isna")().attr("any")("axis"_a = 1);
	if (!truthy(mask.attr("any")())) {
		return;
	}
	// argmax gives the position of the first True: flags False, False, True give 2. It would also
	// give 0 for flags that are all False, hence the return above.
	nb::object pos = mask.attr("to_numpy")().attr("argmax")();
	raise_error(PyExc_ValueError, "define(...) has no value for " + what + " in row " + text_of(pos) + " (index " +
	                                  repr_text(sel.df.attr("index")[pos]) + ") of its selection: nothing was written");
}

// Works in two steps: one aggregate query tells which cells have a bad value anywhere, and only a
// failing cell costs a second query to find its row. Cells are reported in list order, so if the
// first cell fails in row 7 and the second in row 2, the error names row 7.
void refuse_unfit_cells(nb::handle model, const Selection &sel, const std::string &table,
                        const std::vector<SelectedCell> &cells) {
	if (sel.rows == 0) {
		return;
	}
	std::map<std::string, std::string> types = source_types(model, sel.view);
	std::vector<std::string> flags;
	std::vector<std::pair<const SelectedCell *, std::string>> judged;
	for (const SelectedCell &c : cells) {
		const TableColumn *column = table_column(model, table, c.column);
		if (!column) {
			continue;
		}
		// A source type is known only for a plain column; a cell with its own expression is judged
		// with an empty type.
		auto t = c.expr.empty() ? types.find("col_" + std::to_string(c.col)) : types.end();
		std::string bad =
		    bad_cell(c.expr.empty() ? col_sql(c.col) : c.expr, *column, t == types.end() ? std::string() : t->second);
		// The literal text "false" marks a cell that can't fail, so it is left out of the query.
		// Flags and judged grow together, which lets position i of the verdict stand for
		// judged[i].
		if (bad != "false") {
			flags.push_back(bad);
			judged.emplace_back(&c, bad);
		}
	}
	if (flags.empty()) {
		return;
	}
	std::vector<std::string> any;
	for (const std::string &f : flags) {
		any.push_back("bool_or(" + f + ")");
	}
	nb::object verdict = fetch_row(model, "SELECT " + join_sql(any, ", ") + " FROM " + sel.view);
	for (size_t i = 0; i < judged.size(); ++i) {
		// bool_or skips NULL flags and is NULL when it has nothing else, so a None verdict counts
		// as no fault found.
		if (!truthy(verdict[nb::int_(i)])) {
			continue;
		}
		const SelectedCell &c = *judged[i].first;
		const TableColumn *column = table_column(model, table, c.column);
		nb::object row = fetch_row(model, "SELECT \"__pos\", " + (c.expr.empty() ? col_sql(c.col) : c.expr) + " FROM " +
		                                      sel.view + " WHERE " + judged[i].second + " ORDER BY \"__pos\" LIMIT 1");
		// The exception class depends on the offending value: NULL raises duckdb's
		// ConstraintException, a value that doesn't fit raises ConversionException.
		bool missing = row[1].is_none();
		raise_error(module_attr("duckdb", missing ? "ConstraintException" : "ConversionException"),
		            "define(...) of " + c.what + ": row " + text_of(row[0]) + " (index " +
		                repr_text(sel.df.attr("index")[row[0]]) + ") of its selection " +
		                fault_text(*column, missing, repr_text(row[1])) + ": nothing was written");
	}
}

std::string pk_sql_type(nb::handle concept_obj) {
	return concept_obj.is_none() ? std::string("VARCHAR") : concept_identity_sql_type(concept_obj);
}

nb::object concept_named(nb::handle model, const std::optional<std::string> &name) {
	if (!name || name->empty()) {
		return nb::none();
	}
	return model_concept_named(model, name);
}

std::string stored_bridge_key(nb::handle mapping, bool source, const std::string &expr,
                              const std::string &concept_name) {
	JoinTable *bridge = bridge_of(mapping);
	if (!bridge) {
		return expr;
	}
	// A qualification flag that was never set counts as false.
	bool qualified = (source ? bridge->source_qualified : bridge->target_qualified).value_or(false);
	return bridge_endpoint_key_sql(py_text(expr), py_text(concept_name), nb::bool_(qualified));
}

// The first key_count columns form the primary key, and 0 means all of them: columns a, b, c with
// key_count 2 give a key of a and b. `types` is read at the same index as `cols`, so it needs at
// least as many entries.
void create_edge_table(nb::handle model, const std::string &table, const std::vector<std::string> &cols,
                       const std::vector<std::string> &types, size_t key_count) {
	std::vector<std::string> defs, quoted;
	for (size_t i = 0; i < cols.size(); ++i) {
		// The type name goes into the statement unquoted, so it is validated before it is
		// appended.
		validate_sql_type_name(py_text(types[i]));
		defs.push_back(quote_identifier(cols[i]) + " " + types[i]);
		if (key_count == 0 || i < key_count) {
			quoted.push_back(quote_identifier(cols[i]));
		}
	}
	// With IF NOT EXISTS a table that already has this name is kept as it is, even if its columns
	// or key differ from those given.
	write_table(model, table,
	            "CREATE TABLE IF NOT EXISTS " + quote_identifier(table) + " (" + join_sql(defs, ", ") +
	                ", PRIMARY KEY (" + join_sql(quoted, ", ") + "))");
}

nb::object member_of_variable(nb::handle var, const std::string &name) {
	nb::object cpt = concept_behind(var);
	// A variable with no concept behind it is treated like a concept that lacks the member: both
	// go on to the attribute look-up on the variable itself.
	nb::object member = cpt.is_valid() ? concept_member(cpt, py_text(name)) : nb::object(nb::none());
	if (member.is_none()) {
		// A key the concept inherits: its member lookup finds it.
		return nb::getattr(var, name.c_str());
	}
	return new_property_reference(var, py_text(name), member);
}

} // namespace kelvo
