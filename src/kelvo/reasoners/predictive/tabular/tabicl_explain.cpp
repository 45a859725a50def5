// Explanations of the tabular estimator, stored as companion concepts of the model and never
// handed back as frames: feature importances by perturbation or by Shapley values, and context-row
// attributions by leaving one labeled row out at a time. Every name of one explanation derives
// from its call-scoped name, so a later call never replaces an earlier one's objects.
#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/gc.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/submodules.hpp"
#include "kelvo/common/state/model_state.hpp"
#include "kelvo/database/load/sql_text.hpp"
#include "kelvo/language/schema/concept.hpp"
#include "kelvo/language/schema/property.hpp"
#include "kelvo/reasoners/predictive/owned_objects.hpp"
#include "kelvo/reasoners/predictive/prediction_shape.hpp"
#include "kelvo/reasoners/predictive/register.hpp"
#include "kelvo/reasoners/predictive/relations.hpp"
#include "kelvo/reasoners/predictive/tabular/tabicl.hpp"
#include "kelvo/reasoners/predictive/tabular/tabicl_frames.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <map>

namespace kelvo::tabicl {

namespace {

// Produces long tables of (row, cause, amount) and registers each one as a new concept linked to
// the root. begin_explanation() comes first in all three methods' work on the model: it takes a
// new name, resolves the inputs and builds the data view from which the later views or frames
// derive. Perturbation and context attribution run the model once as a baseline and once per
// changed view, and importance_delta() measures the difference. The Shapley path instead fits the
// package's own estimator on a frame read from the data view. The explainer's call counter is the
// state that keeps the names of separate calls apart.
constexpr const char *kExplainModule = "kelvo_duckdb.reasoners.predictive.predictive_tabicl_explain";
// Filled with the training mean; every other type, BOOLEAN included, takes its most frequent value.
constexpr std::array<const char *, 12> kMeanFilledTypes{"TINYINT", "SMALLINT", "INTEGER",   "BIGINT",
                                                        "HUGEINT", "UTINYINT", "USMALLINT", "UINTEGER",
                                                        "UBIGINT", "FLOAT",    "DOUBLE",    "DECIMAL"};

struct Explainer {
	nb::object model, tabicl;
	// Consulted by the Shapley path only, which fills or flags missing values itself.
	std::string handle_missing;
	// Grows by one in next_explain_name() for each name handed out, whether or not the explanation
	// then succeeds.
	long long call_count = 0;
	std::string identity;

	// Presents the Python references held here to the garbage collector's slots. A new nb::object
	// member has to be added, or a reference cycle through it could not be found.
	template <class F>
	void for_each_ref(F &&f) {
		f(model);
		f(tabicl);
	}
	TabICL &estimator() const {
		return nb::cast<TabICL &>(tabicl);
	}
	nb::object con() const {
		return model_con(model);
	}
};

void explainer_init(Explainer *self, nb::object model, nb::handle train, nb::handle validation, nb::handle task_type,
                    nb::handle seed, nb::handle multi_label, nb::handle handle_missing) {
	// The option check and the construction of the estimator can both raise, so they run before
	// the object is built in place; a failure leaves no half-made explainer.
	std::string mode = handle_missing_option(handle_missing, "TabICLExplainer");
	nb::object est = nb::type<TabICL>()(model, "train"_a = train, "validation"_a = validation,
	                                    "task_type"_a = task_type, "seed"_a = seed, "multi_label"_a = multi_label);
	// The binding hands over raw storage, so the object must be constructed before any member is
	// assigned.
	new (self) Explainer();
	self->model = std::move(model);
	self->tabicl = std::move(est);
	self->handle_missing = std::move(mode);
	// The object's address: unique among live explainers, and fixed for its lifetime.
	self->identity = std::to_string(reinterpret_cast<std::uintptr_t>(self));
}

std::string next_explain_name(Explainer &self) {
	// The counter is raised before use, so the first name ends in _1. Tables, views and companion
	// concepts all carry this name.
	return "tabiclexplain_" + self.identity + "_" + std::to_string(++self.call_count);
}

// The frame's rows as a table and a new concept over it; the table of that name is replaced.
nb::object materialize_explain_table(nb::handle model, const std::string &tbl_name, nb::handle out_df,
                                     const std::string &concept_name) {
	nb::object con = model_con(model);
	predictive::OwnedObject table{tbl_name, "explanation table"};
	// Both checks come before the DROP: if either raises, an existing table of that name is left
	// as it was.
	predictive::check_owned(con, {table}, "TabICLExplainer");
	predictive::check_companion_free(model, concept_name, tbl_name, "TabICLExplainer");
	std::string q_tbl = quote_identifier(tbl_name);
	run_statement(con, "DROP TABLE IF EXISTS " + q_tbl + ";");
	std::string reg = tbl_name + "_reg";
	// The frame is visible to SQL only under the `_reg` name, and CREATE TABLE AS copies its rows,
	// so the table does not depend on the frame afterwards.
	run_with_frame(con, reg, out_df, "CREATE TABLE " + q_tbl + " AS SELECT * FROM " + quote_identifier(reg) + ";");
	predictive::mark_owned(con, table, predictive::ObjectKind::Table);
	return nb::type<Concept>()(model, py_text(concept_name), "table_name"_a = py_text(tbl_name));
}

// The values as lists (a Series' or array's, a statement's rows).
nb::list value_list(nb::handle values) {
	return nb::borrow<nb::list>(list_of(values));
}

nb::object text_values(nb::handle series) {
	// Applies Python's str to each value, so keys of different types can be compared. A missing
	// value becomes text as well instead of staying missing.
	return series.attr("map")(nb::module_::import_("builtins").attr("str"));
}

// The name and dtype are borrowed pointers, so their text must outlive the frame_of() call; string
// literals do.
struct FrameColumn {
	const char *name;
	nb::object values;
	const char *dtype;
};

// A frame of the columns as plain lists in their own dtypes: the sources' indexes play no part.
nb::object frame_of(std::initializer_list<FrameColumn> columns) {
	nb::dict data, dtypes;
	std::vector<std::string> order;
	for (const FrameColumn &c : columns) {
		// Copies any iterable into a new list. A null result means a Python error is already set,
		// which is thrown on; otherwise nb::steal takes over the new reference.
		PyObject *items = PySequence_List(c.values.ptr());
		if (!items) {
			throw nb::python_error();
		}
		data[c.name] = nb::steal(items);
		dtypes[c.name] = c.dtype;
		order.push_back(c.name);
	}
	// The dtypes are applied after the frame is built, so a column gets its declared type even
	// when its list is empty and there is nothing to infer one from.
	return as_dtype(new_frame(data, names(order)), dtypes);
}

void bind_value(nb::handle model, nb::handle holder, const std::string &companion, const char *member,
                const char *type) {
	// For the importance column this declares "{Concept:TabICLExplainFeature_...} has
	// {Primitive:Float:importance}" and makes it reachable as an attribute of the companion.
	nb::setattr(holder, member,
	            new_property(model, "{Concept:" + companion + "} has {Primitive:" + type + ":" + member + "}"));
}

void bind_link(nb::handle model, nb::handle holder, const std::string &companion, nb::handle root, const char *column,
               nb::object foreign_key, const char *member) {
	// The link names its column and foreign key explicitly, which lets one companion hold two
	// links to the same root, as the context explanation does.
	nb::object prop = nb::type<Property>()(
	    model, py_text("{Concept:" + companion + "} has {Concept:" + concept_name_text(root) + "}"),
	    "column_name"_a = column, "mapped_to"_a = foreign_key, "short_name"_a = member);
	as_property(prop)->is_concept_to_concept = true;
	// The property goes into the concept's member map and onto the concept itself, so both routes
	// lead to the same object.
	concept_members(holder)[member] = prop;
	nb::setattr(holder, member, prop);
}

nb::object materialize_explain_feature(nb::handle model, const std::string &explain_name, nb::handle root,
                                       const std::string &pk_col, nb::handle long_df) {
	std::string tbl_name = "vesk_tabicl_explainfeat_" + explain_name;
	std::string companion = "TabICLExplainFeature_" + explain_name;
	// The root's key column is stored as text under the fixed name "id", so the table has the same
	// shape whatever the key is called and whatever its type.
	nb::object frame = frame_of({{"id", text_values(long_df[py_text(pk_col)]), "str"},
	                             {"feature", text_values(long_df["feature"]), "str"},
	                             {"importance", long_df["importance"], "float64"}});
	nb::object holder = materialize_explain_table(model, tbl_name, frame, companion);
	bind_value(model, holder, companion, "feature", "String");
	bind_value(model, holder, companion, "importance", "Float");
	// The key column may be the companion's own "id", which then holds the explained row's key.
	bind_link(model, holder, companion, root, "id", predictive::companion_foreign_key(pk_col), "row");
	// The links are a convenience over the text keys: a key that does not convert leaves them empty.
	predictive::fill_key_columns(model_con(model), tbl_name, {{pk_col, "id"}});
	return holder;
}

nb::object materialize_explain_context(nb::handle model, const std::string &explain_name, nb::handle root,
                                       nb::handle long_df) {
	std::string tbl_name = "vesk_tabicl_explainctx_" + explain_name;
	std::string companion = "TabICLExplainContext_" + explain_name;
	// One row per (explained row, left-out row). Query "7", context "3" and weight 0.2 mean that
	// leaving out row 3 moved the prediction for row 7 by 0.2.
	nb::object frame = frame_of({{"query_id", text_values(long_df["query_id"]), "str"},
	                             {"context_id", text_values(long_df["context_id"]), "str"},
	                             {"weight", long_df["weight"], "float64"}});
	nb::object holder = materialize_explain_table(model, tbl_name, frame, companion);
	bind_value(model, holder, companion, "weight", "Float");
	// Two links to one concept: their own columns and member names keep their registrations apart.
	bind_link(model, holder, companion, root, "query_id", new_foreign_key("query_row_fk"), "query_row");
	bind_link(model, holder, companion, root, "context_id", new_foreign_key("context_row_fk"), "context_row");
	predictive::fill_key_columns(model_con(model), tbl_name,
	                             {{"query_row_fk", "query_id"}, {"context_row_fk", "context_id"}});
	return holder;
}

// Creates the view of the rows to explain, without their target column, and returns how many there
// are so that callers can stop on 0 before the model runs.
long long build_domain_view(nb::handle model, TabICL &tabicl, const std::string &data_view,
                            const std::string &domain_view, const std::string &pk_col, const std::string &target_col,
                            nb::handle domain, nb::handle sample_size) {
	nb::object con = model_con(model);
	std::string q_data = quote_identifier(data_view), q_target = quote_identifier(target_col);
	std::string q_pk = quote_identifier(pk_col), q_domain = quote_identifier(domain_view);
	if (!domain.is_none()) {
		// The first column of the domain relation is taken as the key, whatever its name.
		nb::object ids = column_at(predictive::model_relation_frame(tabicl.model, domain), 0);
		std::string ids_tbl = domain_view + "_ids", q_ids_tbl = quote_identifier(ids_tbl);
		nb::object frame = frame_of({{"id", text_values(ids), "str"}});
		// The ids go into a table of their own because the view below is queried again for each
		// model run, when the registered frame may no longer be there.
		run_with_frame(con, ids_tbl + "_reg", frame,
		               "CREATE OR REPLACE TABLE " + q_ids_tbl + " AS SELECT * FROM " +
		                   quote_identifier(ids_tbl + "_reg") + ";");
		// Both sides are compared as text, matching the str ids just stored. EXCLUDE drops the
		// target, so the rows to be predicted carry no label.
		run_statement(con, "CREATE OR REPLACE VIEW " + q_domain + " AS\nSELECT * EXCLUDE (" + q_target + ")\nFROM " +
		                       q_data + " AS d\nWHERE CAST(d." + q_pk + " AS VARCHAR) IN (SELECT id FROM " + q_ids_tbl +
		                       ");");
	} else {
		long long n = nb::cast<long long>(nb::int_(sample_size));
		// The sample is no random draw: it takes the rows whose row id is at most n, so unchanged
		// data gives the same rows in each call.
		run_statement(con, "CREATE OR REPLACE VIEW " + q_domain + " AS\nSELECT * EXCLUDE (" + q_target + ")\nFROM " +
		                       q_data + "\nWHERE " + quote_identifier(kRowId) + " <= " + std::to_string(n) + ";");
	}
	nb::object row = fetch_one(con, "SELECT COUNT(*) FROM " + q_domain + ";");
	return nb::cast<long long>(row[0]);
}

// How much probability the baseline's label lost; without probabilities, whether the label moved.
double row_importance(nb::handle label_base, nb::handle score_base, nb::handle label_pert, const ClassMaps &maps,
                      size_t r) {
	// With no probabilities for this row only the label can be compared: 1 when it changed, 0 when
	// it stayed.
	if (r >= maps.rows() || !maps.present[r]) {
		return text_of(label_base) != text_of(label_pert) ? 1.0 : 0.0;
	}
	std::string label = text_of(label_base);
	// Stays 0 when the baseline's label is missing from the perturbed classes, which then counts
	// as losing all of its probability.
	double pert = 0.0;
	for (size_t e = maps.offsets[r]; e < maps.offsets[r + 1]; ++e) {
		if (maps.texts[maps.cls[e]] == label) {
			pert = maps.value[e];
		}
	}
	// Only a loss counts. A label going from 0.9 to 0.6 gives 0.3, while one rising from 0.9 to
	// 0.95 gives 0 instead of a negative importance.
	return std::max(0.0, nb::cast<double>(nb::float_(score_base)) - pert);
}

nb::object importance_delta(nb::handle baseline_df, nb::handle perturbed_df, const std::string &pk_col,
                            const std::string &task_type) {
	nb::str pk = py_text(pk_col);
	nb::dict base_keys, pert_keys;
	base_keys[pk] = text_values(baseline_df[pk]);
	pert_keys[pk] = text_values(perturbed_df[pk]);
	// assign() returns a new frame, so the baseline, which is passed in again for each feature or
	// context row, is not altered by the text keys.
	nb::object b = baseline_df.attr("assign")(**base_keys);
	nb::object p = perturbed_df.attr("assign")(**pert_keys);
	// Both frames have the same column names, so the suffixes tell the two runs apart. The inner
	// join leaves out keys that only one run predicted.
	nb::object merged =
	    b.attr("merge")(p, "on"_a = pk, "how"_a = "inner", "suffixes"_a = nb::make_tuple("_base", "_pert"));
	nb::list importance;
	if (task_type == "classification") {
		nb::list labels_base = value_list(merged["yhat_base"]), labels_pert = value_list(merged["yhat_pert"]);
		nb::list scores = value_list(merged["yhat_score_base"]);
		ClassMaps probas = class_maps(merged, "proba_pert");
		for (size_t i = 0; i < nb::len(labels_base); ++i) {
			importance.append(row_importance(labels_base[i], scores[i], labels_pert[i], probas, i));
		}
	} else {
		nb::list base = value_list(merged["yhat_base"]), pert = value_list(merged["yhat_pert"]);
		for (size_t i = 0; i < nb::len(base); ++i) {
			// The size of the change without its direction: a prediction going from 10 to 7.5 and
			// one going from 10 to 12.5 both give 2.5.
			importance.append(std::fabs(nb::cast<double>(nb::float_(pert[i])) - nb::cast<double>(nb::float_(base[i]))));
		}
	}
	nb::dict data;
	data[pk] = list_of(merged[pk]);
	data["importance"] = importance;
	return new_frame(data, nb::make_tuple(pk, "importance"));
}

// What every explanation starts with: its name, the estimator's inputs and its own data view,
// refused (with `no_features`) when the view has no feature column.
struct Explanation {
	std::string name, data_view;
	PredictInputs in;
	DataView dv;
};

Explanation begin_explanation(Explainer &self, const std::string &no_features) {
	TabICL &est = self.estimator();
	Explanation ex;
	// The name is taken before anything that can fail, so a refused explanation still uses up its
	// number.
	ex.name = next_explain_name(self);
	ex.in = resolve_predict_inputs(est);
	ex.data_view = "vesk_tabicl_explaindata_" + ex.name;
	ex.dv = build_data_view(est, ex.in.root, ex.in.target_col, ex.in.train_df, ex.data_view);
	// The feature columns are known only once the view has been built, so this refusal comes after
	// it rather than before.
	if (ex.dv.feature_cols.empty()) {
		raise_error(PyExc_ValueError, no_features);
	}
	return ex;
}

// The long frame of feature importances, one row per (explained row, feature), stored.
nb::object store_feature_importances(Explainer &self, const Explanation &ex, nb::list keys, nb::list features,
                                     nb::list importances) {
	// The three lists are parallel: position i of each belongs to the same (row, feature) pair, so
	// callers must append to them in step.
	nb::dict data;
	data[py_text(ex.dv.pk_col)] = keys;
	data["feature"] = features;
	data["importance"] = importances;
	nb::object long_df = new_frame(data, names({ex.dv.pk_col, "feature", "importance"}));
	return materialize_explain_feature(self.model, ex.name, ex.in.root, ex.dv.pk_col, long_df);
}

std::optional<std::int64_t> explain_context_rows(nb::handle value) {
	return context_rows_option(value, "TabICLExplainer.explain_features(): ");
}

// Replaces one feature at a time by a constant in the explained rows and reports how far each
// prediction moves. It takes one model run for the baseline and one per feature, so 12 features
// mean 13 runs.
nb::object explain_features_perturbation(Explainer &self, nb::handle domain, nb::handle sample_size,
                                         std::optional<std::int64_t> context_rows) {
	TabICL &est = self.estimator();
	Explanation ex = begin_explanation(self, "TabICLExplainer.explain_features(): the flatten view has no feature "
	                                         "columns to explain.");
	std::string domain_view = ex.data_view + "_domain";
	if (build_domain_view(self.model, est, ex.data_view, domain_view, ex.dv.pk_col, ex.in.target_col, domain,
	                      sample_size) == 0) {
		raise_error(PyExc_ValueError, "TabICLExplainer.explain_features(): no rows matched `domain` to explain.");
	}
	nb::object con = self.con();
	std::string train_view = default_train_view_name(ex.data_view);
	// The baseline and the perturbed runs share this one training view. Only the rows to be
	// predicted change, so a difference can be put down to the replaced feature.
	create_train_view(con, ex.data_view, ex.in.target_col, train_view);
	nb::object baseline = run_tabfm(est, ex.data_view, ex.dv.pk_col, ex.in.target_col, ex.dv.feature_cols, context_rows,
	                                domain_view, train_view);
	std::map<std::string, std::string> types;
	// DESCRIBE returns one row per column, with the name first and the type second.
	for (nb::handle row : fetch_all(con, "DESCRIBE " + quote_identifier(domain_view) + ";")) {
		types[text_of(row[0])] = text_of(row[1]);
	}
	std::string q_train = quote_identifier(train_view), q_domain = quote_identifier(domain_view);
	nb::list keys, features, importances;
	for (size_t i = 0; i < ex.dv.feature_cols.size(); ++i) {
		const std::string &feature = ex.dv.feature_cols[i];
		std::string q_feat = quote_identifier(feature);
		auto it = types.find(feature);
		// The list above is matched by whole name, so a type written with parameters must be
		// reduced to its bare name first, or a decimal column would not count as numeric.
		std::string type = type_name_of(it == types.end() ? "" : it->second);
		bool mean_filled = std::find(kMeanFilledTypes.begin(), kMeanFilledTypes.end(), type) != kMeanFilledTypes.end();
		// Ties of the mode go to the value whose text sorts first, so the fill is the same every call.
		std::string fill = mean_filled ? "(SELECT AVG(" + q_feat + ") FROM " + q_train + ")"
		                               : "(SELECT " + q_feat + " FROM " + q_train + " WHERE " + q_feat +
		                                     " IS NOT NULL GROUP BY " + q_feat + " ORDER BY COUNT(*) DESC, CAST(" +
		                                     q_feat + " AS VARCHAR) ASC LIMIT 1)";
		std::string pert_view = domain_view + "_pert_" + std::to_string(i);
		// REPLACE swaps the values but keeps the column's name and place. Each row gets the same
		// constant, so the feature can no longer tell rows apart: training values 10, 20 and 30
		// put 20 everywhere.
		run_statement(con, "CREATE OR REPLACE VIEW " + quote_identifier(pert_view) + " AS SELECT * REPLACE (" + fill +
		                       " AS " + q_feat + ") FROM " + q_domain + ";");
		nb::object perturbed = run_tabfm(est, ex.data_view, ex.dv.pk_col, ex.in.target_col, ex.dv.feature_cols,
		                                 context_rows, pert_view, train_view);
		nb::object delta = importance_delta(baseline, perturbed, ex.dv.pk_col, est.task_type);
		// Keys and importances are read from the same delta frame in the same order, which keeps
		// the three lists aligned across features.
		for (nb::handle key : list_of(delta[py_text(ex.dv.pk_col)])) {
			keys.append(key);
			features.append(py_text(feature));
		}
		for (nb::handle value : list_of(delta["importance"])) {
			importances.append(value);
		}
	}
	return store_feature_importances(self, ex, keys, features, importances);
}

struct ShapPackage {
	nb::object classifier, regressor, get_shap_values;
};

ShapPackage import_shap_package() {
	try {
		nb::module_ package = nb::module_::import_("tabicl");
		ShapPackage out{package.attr("TabICLClassifier"), package.attr("TabICLRegressor"), {}};
		out.get_shap_values = nb::module_::import_("tabicl.shap").attr("get_shap_values");
		return out;
	} catch (nb::python_error &e) {
		// A missing package or submodule and a missing name inside it both lead to the install
		// hint; any other error is passed on unchanged. The original exception stays attached as
		// the cause.
		if (!e.matches(PyExc_ImportError) && !e.matches(PyExc_AttributeError)) {
			throw;
		}
		raise_from(e, PyExc_RuntimeError,
		           "TabICLExplainer.explain_features(method='shap'): the `tabicl` package with its `shap` extra is "
		           "required -- install it with `pip install \"tabicl[shap]\"` (the base package alone does not "
		           "provide `tabicl.shap`).");
	}
}

nb::object explain_features_shap(Explainer &self, nb::handle domain, nb::handle sample_size) {
	// Before anything else: a missing package uses up no name and creates nothing.
	ShapPackage package = import_shap_package();
	TabICL &est = self.estimator();
	Explanation ex = begin_explanation(self, "TabICLExplainer.explain_features(): the flatten view has no feature "
	                                         "columns to explain.");
	nb::object con = self.con();
	// The features are handed over as float arrays further down, so a column of another type is
	// refused here by name.
	check_features_are_numeric(con, ex.data_view, ex.dv.feature_cols, "TabICLExplainer(method='shap')",
	                           "tabicl's own estimator");
	std::vector<std::string> selected{quote_identifier(ex.dv.pk_col), quote_identifier(kRowId)};
	for (const std::string &c : ex.dv.feature_cols) {
		selected.push_back(quote_identifier(c));
	}
	nb::str pk = py_text(ex.dv.pk_col);
	// The target is not selected; the labels come from the training frame instead. The order by
	// row id matters because the default sample is taken from the top of this frame.
	nb::object full = fetch_df(con, "SELECT " + joined(selected, ", ") + " FROM " + quote_identifier(ex.data_view) +
	                                    " ORDER BY " + quote_identifier(kRowId) + ";");
	full[pk] = text_values(full[pk]);
	std::vector<std::string> features = ex.dv.feature_cols;
	if (self.handle_missing != "error") {
		FillStats stats = compute_train_fill_stats(con, ex.data_view, ex.in.target_col, ex.dv.feature_cols);
		if (self.handle_missing == "indicator") {
			// Indicators read the NULLs before the fill below replaces them.
			for (const std::string &c : stats.columns_with_nulls) {
				// A NULL in column a, whose mean is 4, ends up as a = 4 with a_was_null = 1, so
				// the fact that it was missing is not lost.
				full[py_text(c + "_was_null")] = as_dtype(missing(full[py_text(c)]), "int64");
				// The indicator joins the feature list, so it is fitted like the others and gets
				// importances of its own.
				features.push_back(c + "_was_null");
			}
		}
		// The fill is applied to the whole frame before it is split, so the rows that are fitted
		// and the rows that are explained get the same means.
		for (const auto &[c, mean] : stats.means) {
			full[py_text(c)] = filled(full[py_text(c)], nb::float_(mean));
		}
	}
	nb::object query;
	if (!domain.is_none()) {
		nb::object ids = column_at(predictive::model_relation_frame(est.model, domain), 0);
		// Keys are matched as text, since full[pk] was converted above. A domain id without a row
		// in the data view is passed over, and the empty case is caught below.
		query = rows_where(full, is_in(full[pk], list_of(text_values(ids))));
	} else {
		// A negative size is raised to 0, because head() reads a negative number as "all but the
		// last n rows". The empty result then ends in the error below.
		long long n = std::max(0LL, nb::cast<long long>(nb::int_(sample_size)));
		query = full.attr("head")(n);
	}
	query = renumbered(query);
	if (nb::len(query) == 0) {
		raise_error(PyExc_ValueError, "TabICLExplainer.explain_features(): no rows matched `domain` to explain.");
	}
	// A selection of the target also yields the unlabeled entities; only labeled rows are fitted.
	nb::object labeled = rows_where(ex.in.train_df, column_at(ex.in.train_df, 1).attr("notna")());
	nb::tuple xy = extract_xy(full, labeled, ex.dv.pk_col, features, "TabICLExplainer");
	nb::object estimator = (est.classification() ? package.classifier : package.regressor)("random_state"_a = est.seed);
	estimator.attr("fit")(xy[0], xy[1]);
	nb::object x_query = float_array(query[names(features)]);
	nb::object values = numpy_asarray(
	    package.get_shap_values(estimator, x_query, "attribute_names"_a = names(features)).attr("values"));
	// Three axes hold rows, features and classes, so one class has to be chosen before storing;
	// two axes are already one value per row and feature.
	if (nb::cast<long long>(values.attr("ndim")) == 3) {
		std::vector<std::string> classes = string_list(estimator.attr("classes_"));
		// The positive class is the greatest text, as the estimator's own predictions choose it.
		long long position = std::max_element(classes.begin(), classes.end()) - classes.begin();
		nb::slice all{nb::none(), nb::none(), nb::none()};
		// Keeps all rows and features at the chosen class. For the classes "no" and "yes" the
		// position is 1.
		values = values[nb::make_tuple(all, all, position)];
	}
	nb::list rows = value_list(values);
	nb::list keys, names_col, importances;
	nb::list query_keys = value_list(query[pk]);
	for (size_t i = 0; i < nb::len(query_keys); ++i) {
		nb::list row = nb::borrow<nb::list>(rows[i]);
		for (size_t j = 0; j < features.size(); ++j) {
			keys.append(query_keys[i]);
			names_col.append(py_text(features[j]));
			// Stored with its sign, so a negative value pushed the output down, whereas
			// perturbation importances are never below zero. Two rows and three features give six
			// stored rows, row by row.
			importances.append(nb::float_(row[j]));
		}
	}
	return store_feature_importances(self, ex, keys, names_col, importances);
}

nb::object explain_features(Explainer &self, nb::handle domain, nb::handle sample_size, nb::handle context_rows,
                            nb::handle method) {
	if (text_is(method, "perturbation")) {
		return explain_features_perturbation(self, domain, sample_size, explain_context_rows(context_rows));
	}
	if (text_is(method, "shap")) {
		// Neither the context cap nor the shared model runner is involved here; the package's
		// estimator is fitted on the labeled rows instead.
		return explain_features_shap(self, domain, sample_size);
	}
	raise_error(PyExc_ValueError, "TabICLExplainer.explain_features(): method must be 'perturbation' or 'shap', got " +
	                                  repr_text(method));
}

// Leaves out one labeled row at a time and measures how far the predictions of the explained rows
// move. It runs the model once with the whole context and once per context row, so 30 rows mean 31
// runs.
nb::object explain_context(Explainer &self, nb::handle domain, nb::handle sample_size, nb::handle max_context_rows) {
	TabICL &est = self.estimator();
	Explanation ex = begin_explanation(self, "TabICLExplainer.explain_context(): the flatten view has no feature "
	                                         "columns.");
	const PredictInputs &in = ex.in;
	const DataView &dv = ex.dv;
	const std::string &explain_name = ex.name, &data_view = ex.data_view;
	std::string q_data = quote_identifier(data_view), q_target = quote_identifier(in.target_col);
	std::string q_pk = quote_identifier(dv.pk_col);
	std::string domain_view = data_view + "_ctxdomain";
	if (build_domain_view(self.model, est, data_view, domain_view, dv.pk_col, in.target_col, domain, sample_size) ==
	    0) {
		raise_error(PyExc_ValueError, "TabICLExplainer.explain_context(): no rows matched `domain` to explain.");
	}
	nb::object con = self.con();
	std::string context_view = data_view + "_ctxcontext", q_context = quote_identifier(context_view);
	long long cap = nb::cast<long long>(nb::int_(max_context_rows));
	// ORDER BY and LIMIT in the view: every call of the explanation sees the same universe.
	run_statement(con, "\n            CREATE OR REPLACE VIEW " + q_context + " AS\n            SELECT * FROM " +
	                       q_data + " WHERE " + q_target + " IS NOT NULL\n            ORDER BY " +
	                       quote_identifier(kRowId) + " LIMIT " + std::to_string(cap) + ";\n            ");
	// The number of ids decides whether the method can go on, and their order numbers the views
	// built below.
	nb::list context_ids = nb::borrow<nb::list>(fetch_all(con, "SELECT " + q_pk + " FROM " + q_context + ";"));
	if (nb::len(context_ids) == 0) {
		raise_error(PyExc_ValueError,
		            "TabICLExplainer.explain_context(): no labeled rows available to test as context.");
	}
	if (nb::len(context_ids) == 1) {
		raise_error(PyExc_ValueError,
		            "TabICLExplainer.explain_context(): only 1 labeled row is available to test as context -- at "
		            "least 2 are required (dropping the only one would leave nothing to train on). Label more rows, "
		            "or raise max_context_rows if more labeled rows exist beyond the current cap.");
	}
	// No context cap is passed, because the view is already limited. Any further cut could remove
	// a row from both runs and hide its effect.
	nb::object baseline =
	    run_tabfm(est, data_view, dv.pk_col, in.target_col, dv.feature_cols, std::nullopt, domain_view, context_view);
	nb::list query_ids, context_col, weights;
	for (size_t i = 0; i < nb::len(context_ids); ++i) {
		// The key's text serves twice: in the filter that removes the row and as the context_id
		// stored with its effect.
		std::string id = text_of(nb::handle(context_ids[i])[0]);
		std::string drop_view = context_view + "_drop_" + std::to_string(i);
		// The id sits inside a quoted literal, so it goes through single_quoted() first; a quote
		// in a key would otherwise end the literal early. Comparing as text fits keys of any type.
		run_statement(con, "CREATE OR REPLACE VIEW " + quote_identifier(drop_view) + " AS SELECT * FROM " + q_context +
		                       " WHERE CAST(" + q_pk + " AS VARCHAR) != '" + single_quoted(id) + "';");
		nb::object perturbed =
		    run_tabfm(est, data_view, dv.pk_col, in.target_col, dv.feature_cols, std::nullopt, domain_view, drop_view);
		nb::object delta = importance_delta(baseline, perturbed, dv.pk_col, est.task_type);
		// Adds one entry per explained row for this left-out row, so 200 explained rows and 30
		// context rows give up to 6000 entries.
		for (nb::handle key : list_of(delta[py_text(dv.pk_col)])) {
			query_ids.append(key);
			context_col.append(py_text(id));
		}
		for (nb::handle value : list_of(delta["importance"])) {
			weights.append(nb::float_(value));
		}
	}
	nb::dict data;
	data["query_id"] = query_ids;
	data["context_id"] = context_col;
	data["weight"] = weights;
	nb::object long_df = new_frame(data, names({"query_id", "context_id", "weight"}));
	return materialize_explain_context(self.model, explain_name, in.root, long_df);
}

} // namespace

} // namespace kelvo::tabicl

namespace kelvo {

void register_predictive_tabicl_explain() {
	using namespace tabicl;
	nb::module_ m = submodule(kExplainModule);
	// Built from the array that the perturbation fill consults, so Python and C++ see the same
	// list of type names.
	nb::setattr(m, "_NUMERIC_SQL_TYPE_NAMES", nb::frozenset(names({kMeanFilledTypes.begin(), kMeanFilledTypes.end()})));
	m.def(
	    "_build_domain_view",
	    [](nb::handle model, TabICL &tabicl, const std::string &data_view, const std::string &domain_view,
		   const std::string &pk_col, const std::string &target_col, nb::handle domain, nb::handle sample_size) {
		    return build_domain_view(model, tabicl, data_view, domain_view, pk_col, target_col, domain, sample_size);
	    },
	    "model"_a, "tabicl"_a, "data_view"_a, "domain_view"_a, "pk_col"_a, "target_col"_a, "domain"_a.none(),
	    "sample_size"_a, "Create the view of the rows to explain and return its row count.");
	m.def("_importance_delta", &importance_delta, "baseline_df"_a, "perturbed_df"_a, "pk_col"_a, "task_type"_a,
	      "Per key present in both model results, how far its prediction moved.");
	m.def(
	    "_materialize_explain_table",
	    [](nb::handle model, const std::string &tbl_name, nb::handle out_df, const std::string &concept_name) {
		    return materialize_explain_table(model, tbl_name, out_df, concept_name);
	    },
	    "model"_a, "tbl_name"_a, "out_df"_a, "concept_name"_a);
	m.def(
	    "_materialize_explain_feature",
	    [](nb::handle model, const std::string &explain_name, nb::handle root, const std::string &pk_col,
		   nb::handle long_df) { return materialize_explain_feature(model, explain_name, root, pk_col, long_df); },
	    "model"_a, "explain_name"_a, "root_concept"_a, "pk_col"_a, "long_df"_a);
	m.def(
	    "_materialize_explain_context",
	    [](nb::handle model, const std::string &explain_name, nb::handle root, nb::handle long_df) {
		    return materialize_explain_context(model, explain_name, root, long_df);
	    },
	    "model"_a, "explain_name"_a, "root_concept"_a, "long_df"_a);
	// The slots let Python collect cycles that run through the model and the estimator. The call
	// counter can be written from Python, and setting it back would hand out names that are
	// already in use.
	nb::class_<Explainer>(m, "TabICLExplainer", nb::type_slots(gc_slots<Explainer>()),
	                      "Which features and which labeled rows drive the tabular estimator's predictions of a root "
	                      "concept; each explanation is stored as a companion concept of the model and returned.")
	    .def("__init__", &explainer_init, "model"_a, "train"_a.none() = nb::none(), "validation"_a.none() = nb::none(),
		     "task_type"_a = "classification", "seed"_a = 42, "multi_label"_a = false, "handle_missing"_a = "error")
	    .def_rw("model", &Explainer::model)
	    .def_ro("_tabicl", &Explainer::tabicl)
	    .def_ro("handle_missing", &Explainer::handle_missing)
	    .def_rw("_explain_call_count", &Explainer::call_count)
	    .def("_next_explain_name", &next_explain_name)
	    .def("explain_features", &explain_features, "domain"_a.none() = nb::none(), "sample_size"_a = 200,
		     "context_rows"_a.none() = nb::none(), "method"_a.none() = "perturbation",
		     "Feature importances of the rows of `domain` (a sample of `sample_size` rows when None), by "
		     "perturbation or by Shapley values (method='shap'), stored as the returned companion concept.")
	    .def(
	        "_explain_features_perturbation",
	        [](Explainer &self, nb::handle domain, nb::handle sample_size, nb::handle context_rows) {
		        return explain_features_perturbation(self, domain, sample_size, explain_context_rows(context_rows));
	        },
	        "domain"_a.none() = nb::none(), "sample_size"_a = 200, "context_rows"_a.none() = nb::none())
	    .def("_explain_features_shap", &explain_features_shap, "domain"_a.none() = nb::none(), "sample_size"_a = 200)
	    .def("explain_context", &explain_context, "domain"_a.none() = nb::none(), "sample_size"_a = 200,
		     "max_context_rows"_a = 30,
		     "How far each of the first `max_context_rows` labeled rows moves the predictions of the rows of "
		     "`domain` when left out of the context, stored as the returned companion concept.");
}

} // namespace kelvo
