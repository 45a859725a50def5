/*
 * Turns a query or a set of columns into a registered frame that later SQL can read by position,
 * and supplies the SQL fragments for doing so. select_rows and frame_rows both end in
 * register_selection, which renames the columns to col_0, col_1 and so on; the col and key helpers
 * build references to those same names. The cell check reads the frame kept in the Selection and
 * refuses missing values before the caller writes. The remaining helpers settle key types, bridge
 * keys and edge tables.
 */
#include "kelvo/define/immediate.hpp"

#include "kelvo/core/errors.hpp"
#include "kelvo/core/interp.hpp"
#include "kelvo/core/module_attr.hpp"
#include "kelvo/define/load_run.hpp"
#include "kelvo/load/sql_text.hpp"
#include "kelvo/schema/composite_key.hpp"
#include "kelvo/schema/concept_schema.hpp"
#include "kelvo/schema/kind.hpp"
#include "kelvo/schema/relationship.hpp"
#include "kelvo/state/model_state.hpp"

namespace kelvo {

namespace {

Selection register_selection(nb::handle model, nb::object df, bool generated_ids) {
	// Counted before __pos and __id are added, so the numbering covers the selected columns alone.
	size_t n = nb::len(nb::object(df.attr("columns")));
	nb::list names;
	for (size_t i = 0; i < n; ++i) {
		names.append(nb::str(("col_" + std::to_string(i)).c_str()));
	}
	// Renames by position, so duplicate or odd column names do no harm. set_axis returns a new
	// frame, which keeps the columns added below out of the caller's one.
	df = df.attr("set_axis")(names, "axis"_a = 1);
	size_t rows = nb::len(df);
	df["__pos"] = nb::module_::import_("builtins").attr("range")(rows);
	if (generated_ids) {
		nb::object uuid4 = nb::module_::import_("uuid").attr("uuid4");
		nb::list ids;
		// The ids are fixed in the frame, so several statements reading the view see the same id
		// for a row; uuid() in the SQL would give a new one at each evaluation.
		for (size_t i = 0; i < rows; ++i) {
			ids.append(str_of(uuid4()));
		}
		df["__id"] = ids;
	}
	Selection sel;
	sel.df = df;
	sel.rows = rows;
	sel.view = register_frame(model, df);
	return sel;
}

} // namespace

std::string join_sql(const std::vector<std::string> &parts, const char *sep) {
	std::string out;
	for (size_t i = 0; i < parts.size(); ++i) {
		out += (i ? sep : "") + parts[i];
	}
	return out;
}

Selection select_rows(nb::handle query, nb::handle exprs, bool generated_ids) {
	nb::object model = query.attr("model");
	nb::object q = module_attr("kelvo_duckdb.query", "Query")(model, query.attr("filters"));
	nb::object sel = q.attr("select")(*nb::tuple(exprs));
	// Has to be set before to_df, which runs the query.
	sel.attr("_allow_cross_join") = true;
	nb::object df = sel.attr("to_df")();
	return register_selection(model, df, generated_ids);
}

Selection frame_rows(nb::handle model, nb::handle columns) {
	return register_selection(model, nb::module_::import_("pandas").attr("DataFrame")(columns), false);
}

std::string col_sql(size_t i, const char *alias) {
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
	// A single column is used as plain text; the composite form is for several columns, so a
	// one-part key carries no composite encoding.
	return parts.size() == 1 ? parts[0] : composite_key_sql(parts);
}

void refuse_missing_cells(const Selection &sel, const std::vector<size_t> &cols, const std::string &what) {
	if (cols.empty() || sel.rows == 0) {
		return;
	}
	nb::list names;
	for (size_t c : cols) {
		names.append(nb::str(("col_" + std::to_string(c)).c_str()));
	}
	// One flag per row: true when at least one of the given columns is missing there.
	nb::object mask = sel.df[names].attr("isna")().attr("any")("axis"_a = 1);
	if (!truthy(mask.attr("any")())) {
		return;
	}
	// argmax gives the first true flag, which is why the case without a missing cell returns
	// above. Flags false, false, true report row 2, counted from 0.
	nb::object pos = mask.attr("to_numpy")().attr("argmax")();
	raise_error(PyExc_ValueError, "define(...) has no value for " + what + " in row " + text_of(pos) + " (index " +
	                                  repr_text(sel.df.attr("index")[pos]) + ") of its selection: nothing was written");
}

std::string pk_sql_type(nb::handle concept_obj) {
	return concept_obj.is_none() ? std::string("VARCHAR") : concept_identity_sql_type(concept_obj);
}

nb::object concept_named(nb::handle model, nb::handle name) {
	if (name.is_none() || !truthy(name)) {
		return nb::none();
	}
	return model_concepts(model).attr("get")(name);
}

std::string stored_bridge_key(nb::handle mapping, bool source, const std::string &expr, nb::handle concept_name) {
	// Other kinds of mapping store the endpoint key as it is; a join table may qualify it by
	// concept, as the flag for that end tells.
	if (schema_kind_of(mapping) != SchemaKind::JoinTable) {
		return expr;
	}
	nb::object flag = attr_or(mapping, source ? "source_qualified" : "target_qualified", nb::none());
	return bridge_endpoint_key_sql(nb::str(expr.c_str()), concept_name, nb::bool_(truthy(flag)));
}

// The first key_count columns form the primary key, and 0 stands for all of them: columns s, t, w
// with key_count 2 give PRIMARY KEY (s, t). `types` must hold an entry for each column. An
// existing table is left as it is.
void create_edge_table(nb::handle model, const std::string &table, const std::vector<std::string> &cols,
                       const std::vector<std::string> &types, size_t key_count) {
	std::vector<std::string> defs, quoted;
	for (size_t i = 0; i < cols.size(); ++i) {
		// The type is spliced into the statement unquoted, so it is validated first.
		validate_sql_type_name(nb::str(types[i].c_str()));
		defs.push_back(quote_identifier(cols[i]) + " " + types[i]);
		if (key_count == 0 || i < key_count) {
			quoted.push_back(quote_identifier(cols[i]));
		}
	}
	run_sql(model, "CREATE TABLE IF NOT EXISTS " + quote_identifier(table) + " (" + join_sql(defs, ", ") +
	                   ", PRIMARY KEY (" + join_sql(quoted, ", ") + "))");
}

} // namespace kelvo
