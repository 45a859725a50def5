// Filling the missing cells of one table column: the table's own rows with the cell present are
// the model's context, its other columns the features, and only cells still missing are written.
#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/gc.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/submodules.hpp"
#include "kelvo/common/state/model_state.hpp"
#include "kelvo/database/load/sql_text.hpp"
#include "kelvo/reasoners/predictive/register.hpp"
#include "kelvo/reasoners/predictive/tabular/tabicl.hpp"
#include "kelvo/reasoners/predictive/tabular/tabicl_frames.hpp"

#include <algorithm>

namespace kelvo::tabicl {

namespace {

// Predicts the NULL cells of a table column by driving an estimator of its own over a view of that
// same table. A call loads the extension, settles the feature columns, replaces the working view
// and notes the ids whose cell is NULL; without such ids it stops there. Otherwise the model's
// result is cut down to those ids, shaped into a small frame and, if asked, written back by an
// UPDATE. The names of the prediction columns are a contract between the step that builds the
// frame and the one that writes it.
constexpr const char *kAutocompleteModule = "kelvo_duckdb.reasoners.predictive.predictive_autocomplete";

// The fields added here hold no Python references, so the inherited for_each_ref still covers them
// all; a new nb::object field would have to be visited too. Without explicit_feature_cols the
// features are read from the table at each call.
struct Autocomplete : TableDriver {
	std::string table_name, target_col, id_col;
	std::optional<std::vector<std::string>> explicit_feature_cols;
};

// The estimator is built first, through its Python type, so its constructor checks task_type, seed
// and tabfm_model, and a refusal leaves no Autocomplete constructed. The table may be an object
// with a table_name attribute or something whose text is the name itself.
void autocomplete_init(Autocomplete *self, nb::object model, nb::handle table, std::string target_col,
                       std::string id_col, std::optional<std::vector<std::string>> feature_cols, nb::handle task_type,
                       nb::handle seed, nb::handle tabfm_model) {
	nb::object est =
	    nb::type<TabICL>()(model, "task_type"_a = task_type, "seed"_a = seed, "tabfm_model"_a = tabfm_model);
	nb::object table_attr = attr_opt(table, "table_name");
	new (self) Autocomplete();
	self->model = std::move(model);
	self->table_name = text_of(table_attr.is_valid() ? table_attr : nb::borrow(table));
	self->target_col = std::move(target_col);
	self->id_col = std::move(id_col);
	self->explicit_feature_cols = std::move(feature_cols);
	// The object's address keeps the working view and write-back names of two live instances
	// apart.
	self->name = "tabicl_autocomplete_" + std::to_string(reinterpret_cast<std::uintptr_t>(self));
	self->tabicl = std::move(est);
}

// The column list is passed along with the empty data, so the frame keeps the given column order.
nb::object empty_result_df(const std::vector<std::string> &columns) {
	nb::dict data;
	for (const std::string &c : columns) {
		data[py_text(c)] = nb::list();
	}
	return new_frame(data, nb::cast(columns));
}

// An explicit list is returned as given, in its own order and without being compared with the
// table's columns. Otherwise the features are the table's columns in DESCRIBE order, less the id
// and the target.
std::vector<std::string> resolve_feature_cols(const Autocomplete &a) {
	auto excluded = [&](const std::string &c) { return c == a.id_col || c == a.target_col; };
	if (a.explicit_feature_cols) {
		std::vector<std::string> shared;
		for (const std::string &c : *a.explicit_feature_cols) {
			// Each offending name is collected once and then sorted, so with target price the list
			// price, qty, price is refused with a message naming price a single time.
			if (excluded(c) && std::find(shared.begin(), shared.end(), c) == shared.end()) {
				shared.push_back(c);
			}
		}
		std::sort(shared.begin(), shared.end());
		if (!shared.empty()) {
			raise_error(PyExc_ValueError, "TabICLAutocomplete: feature_cols cannot include id_col/target_col (" +
			                                  repr_text(nb::cast(shared)) + ").");
		}
		return *a.explicit_feature_cols;
	}
	std::vector<std::string> out;
	for (nb::handle row : fetch_all(model_con(a.model), "DESCRIBE " + quote_identifier(a.table_name) + ";")) {
		std::string c = text_of(row[0]);
		if (!excluded(c)) {
			out.push_back(c);
		}
	}
	return out;
}

// Rows are matched on the id column, and the IS NULL condition is tested again at the time of the
// UPDATE, so a cell filled since the prediction keeps its value.
void write_back(const Autocomplete &a, nb::handle out_df) {
	nb::object con = model_con(a.model);
	// This has to be the column name that autocomplete() gave the predictions, which depends on
	// the task type in the same way.
	std::string value = a.estimator().classification() ? "predicted_label" : "predicted_value";
	std::string tmp = "vesk_" + a.name + "_writeback";
	std::string q_table = quote_identifier(a.table_name), q_id = quote_identifier(a.id_col);
	std::string q_target = quote_identifier(a.target_col);
	run_with_frame(con, tmp, out_df[names({a.id_col, value})],
	               "\n                UPDATE " + q_table + "\n                SET " + q_target + " = w." +
	                   quote_identifier(value) + "\n                FROM " + quote_identifier(tmp) +
	                   " AS w\n                WHERE " + q_table + "." + q_id + " = w." + q_id + " AND " + q_table +
	                   "." + q_target + " IS NULL;\n                ");
}

nb::object autocomplete(Autocomplete &a, nb::handle context_rows, nb::handle write) {
	TabICL &est = a.estimator();
	ensure_extension_loaded(est);
	std::vector<std::string> features = resolve_feature_cols(a);
	nb::object con = model_con(a.model);
	std::string q_table = quote_identifier(a.table_name), q_id = quote_identifier(a.id_col);
	std::string q_target = quote_identifier(a.target_col), view = a.working();
	// For id column id, target price and features qty and size, the view selects id, price, qty
	// and size, followed by the row id. The target stays in because its set cells are the labels
	// the model learns from in context.
	std::string select = q_id + ", " + q_target;
	for (const std::string &c : features) {
		select += ", " + quote_identifier(c);
	}
	run_statement(con, "\n            CREATE OR REPLACE VIEW " + quote_identifier(view) + " AS\n            SELECT " +
	                       select + ", " + rowid_select(q_id) + "\n            FROM " + q_table + ";\n            ");
	// The ids are noted before the model call, and this set, not the table's later state, decides
	// which predictions are returned.
	nb::set null_ids;
	for (nb::handle row : fetch_all(con, "SELECT " + q_id + " FROM " + q_table + " WHERE " + q_target + " IS NULL;")) {
		null_ids.add(row[0]);
	}
	bool classification = est.classification();
	// With nothing to fill, the model is not called, but the frame has the same columns as a full
	// result, so callers can read either alike.
	if (nb::len(null_ids) == 0) {
		return classification ? empty_result_df({a.id_col, "predicted_label", "confidence"})
		                      : empty_result_df({a.id_col, "predicted_value"});
	}
	nb::object result = run_tabfm(est, view, a.id_col, a.target_col, features,
	                              context_rows_option(context_rows, "TabICLAutocomplete.autocomplete(): "));
	// Predictions for rows whose cell was already set are dropped here, and the remaining rows are
	// renumbered.
	nb::object kept = renumbered(rows_where(result, is_in(result[py_text(a.id_col)], null_ids)));
	// The copy makes the new columns land in a frame of its own rather than in a selection of
	// kept.
	nb::object out = frame_copy(kept[names({a.id_col})]);
	if (classification) {
		out["predicted_label"] = as_dtype(kept["yhat"], "str");
		out["confidence"] = as_dtype(kept["yhat_score"], "float64");
	} else {
		out["predicted_value"] = as_dtype(kept["yhat"], "float64");
	}
	// The frame is returned whether or not it is written, so with write false the call is a
	// preview that leaves the table's cells alone.
	if (truthy(write) && nb::len(out) > 0) {
		write_back(a, out);
	}
	return out;
}

} // namespace

} // namespace kelvo::tabicl

namespace kelvo {

void register_predictive_autocomplete() {
	using namespace tabicl;
	nb::module_ m = submodule(kAutocompleteModule);
	m.def("_empty_result_df", &empty_result_df, "columns"_a, "A frame of exactly these columns and no rows.");
	// The write_back argument defaults to true, so a plain autocomplete() call changes the table.
	// The underscored _write_back method is the writing step by itself and needs a frame with the
	// id and prediction columns.
	nb::class_<Autocomplete>(m, "TabICLAutocomplete", nb::type_slots(gc_slots<Autocomplete>()),
	                         "Fills the NULL cells of one column of a table with the tabular model's predictions, "
	                         "the rows whose cell is set being its context.")
	    .def("__init__", &autocomplete_init, "model"_a, "table"_a, "target_col"_a, "id_col"_a,
		     "feature_cols"_a.none() = nb::none(), "task_type"_a = "classification", "seed"_a = 42,
		     "tabfm_model"_a = "tabicl-v2")
	    .def_rw("model", &Autocomplete::model)
	    .def_ro("table_name", &Autocomplete::table_name)
	    .def_ro("target_col", &Autocomplete::target_col)
	    .def_ro("id_col", &Autocomplete::id_col)
	    .def_ro("_explicit_feature_cols", &Autocomplete::explicit_feature_cols)
	    .def_ro("_name", &Autocomplete::name)
	    .def_ro("_tabicl", &Autocomplete::tabicl)
	    .def("_working_view", &Autocomplete::working)
	    .def("_resolve_feature_cols", &resolve_feature_cols)
	    .def("_write_back", &write_back, "out_df"_a)
	    .def("autocomplete", &autocomplete, "context_rows"_a.none() = nb::none(), "write_back"_a = true,
		     "Predict the NULL cells of target_col and, with write_back, fill those still NULL; returns id_col with "
		     "predicted_label and confidence (classification) or predicted_value.");
}

} // namespace kelvo
