#pragma once
// The tabular estimator: no fitted weights, every prediction is one in-context call of the
// anofox_tabfm extension over views named after the estimator, with the labeled rows as context.
// Every statement goes through the model's connection; working views and tables are replaced by
// the next call of the same estimator, never dropped.
#include "kelvo/common/core/python.hpp"
#include "kelvo/common/core/statement_lock.hpp"
#include "kelvo/common/state/model_state.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kelvo::tabicl {

inline constexpr const char *kTabiclModule = "kelvo_duckdb.reasoners.predictive.predictive_tabicl";
inline constexpr const char *kRowId = "__tabicl_rowid";
inline constexpr long long kMaxUncappedContextRows = 50000;
// The ensembles' coverage modes and combiners, in name order.
inline constexpr const char *kCoverageModes[] = {"disjoint", "independent"};
inline constexpr const char *kCombiners[] = {"ensemble_selection", "mean", "val_performance_weighting"};

struct TabICL {
	// Flattening options, handed to the flattener unexamined: it validates them.
	nb::object cutoff_col, child_time_cols, windows, max_depth, max_columns, categorical_topk, min_category_share,
	    label_history;
	nb::object model, train_rel, val_rel;
	std::string task_type;
	std::optional<std::string> eval_metric;
	std::optional<double> eval_score;
	std::int64_t seed = 42;
	std::string tabfm_model;
	bool multi_label = false;
	std::string tabicl_name;
	bool ext_loaded = false;

	bool classification() const {
		return task_type == "classification";
	}
	nb::object con() const {
		return model_con(model);
	}
	template <class F>
	void for_each_ref(F &&f) {
		for (nb::object *o : {&cutoff_col, &child_time_cols, &windows, &max_depth, &max_columns, &categorical_topk,
		                      &min_category_share, &label_history, &model, &train_rel, &val_rel}) {
			f(*o);
		}
	}
};

// Small shared pieces: a joined list, a list of names as pandas takes column selections, a
// one-entry rename mapping.
std::string joined(const std::vector<std::string> &items, const std::string &sep);
nb::list names(const std::vector<std::string> &items);
nb::dict renamed(const std::string &from, const std::string &to);
// The text with every single quote doubled, for a single-quoted SQL literal.
std::string single_quoted(const std::string &text);
// The text forms of a sequence's items.
std::vector<std::string> string_list(nb::handle items);
// A RuntimeWarning with `message`, for work the caller goes on without.
void warn_runtime(const std::string &message);

// What the forecaster and the autocompletion share: their model, the estimator whose model call
// they drive, and the name their working objects are called after.
struct TableDriver {
	nb::object model, tabicl;
	std::string name;

	template <class F>
	void for_each_ref(F &&f) {
		f(model);
		f(tabicl);
	}
	std::string working() const {
		return "vesk_" + name + "_working";
	}
	TabICL &estimator() const {
		return nb::cast<TabICL &>(tabicl);
	}
};

// A call's row cap: a positive int or none; ValueError naming `caller` otherwise.
std::optional<std::int64_t> context_rows_option(nb::handle value, const std::string &caller);

void ensure_extension_loaded(TabICL &self);
nb::object resolve_root(TabICL &self, nb::handle rel);

// ---- views (tabicl_views.cpp) ------------------------------------------------------------------

std::string rowid_select(const std::string &identity_sql);
std::string default_train_view_name(const std::string &data_view);
void create_train_view(nb::handle con, const std::string &data_view, const std::string &target_col,
                       const std::string &train_view);
std::string flatten_view_name(const TabICL &self);
std::string build_flatten_view(TabICL &self, nb::handle root);

struct DataView {
	std::string pk_col;
	std::vector<std::string> feature_cols;
};
DataView build_data_view(TabICL &self, nb::handle root, const std::string &target_col, nb::handle labels,
                         const std::string &view_name);

void check_context_rows_guard(long long labeled_rows, std::optional<std::int64_t> context_rows);
// The call statement of one model call, exactly as the extension receives it. The stand-in's
// macros also give the refusal that their rows met (`refusals`), which the caller raises.
std::string tabfm_call_sql(const TabICL &self, const std::string &train_view, const std::string &target_col,
                           const std::string &test_view, const std::vector<std::string> &feature_cols,
                           std::optional<std::int64_t> context_rows, bool refusals = false);
// The one evaluation of a data view that a model call reads: a temporary table made from it, and
// temporary views of its labeled rows and of its rows without the target; all dropped when the
// snapshot goes. Without a data view it holds nothing.
class CallSnapshot {
public:
	CallSnapshot(nb::handle con, const std::optional<std::string> &data_view);
	~CallSnapshot();
	CallSnapshot(const CallSnapshot &) = delete;
	CallSnapshot &operator=(const CallSnapshot &) = delete;
	bool active() const {
		return !table.empty();
	}
	// A temporary view of the labeled rows, or of every row without the target column.
	std::string view(const std::string &target_col, bool labeled);

	std::string table;

private:
	nb::object con_;
	std::vector<std::string> views_;
};

nb::object run_tabfm(TabICL &self, const std::string &data_view, const std::string &pk_col,
                     const std::string &target_col, const std::vector<std::string> &feature_cols,
                     std::optional<std::int64_t> context_rows, std::optional<std::string> test_view = std::nullopt,
                     std::optional<std::string> train_view = std::nullopt);

// A result's "proba" column read by columns: row r's entries are [offsets[r], offsets[r + 1]),
// each a class (an index into `classes`, whose text forms are `texts`) and its probability, in the
// row's own order; `present[r]` is false where the row has no map. The model call hands the column
// over in Arrow form, so no row becomes a dict; a column of dicts reads the same.
struct ClassMaps {
	std::vector<nb::object> classes;
	std::vector<std::string> texts;
	std::vector<size_t> offsets{0};
	std::vector<size_t> cls;
	std::vector<double> value;
	std::vector<bool> present;

	size_t rows() const {
		return present.size();
	}
};
// The maps of a frame's `column`, empty when the frame has no such column.
ClassMaps class_maps(nb::handle frame, const std::string &column);

// ---- prediction (tabicl_predict.cpp) -----------------------------------------------------------

struct PredictInputs {
	nb::object root;
	std::string target_col;
	nb::object train_df;
};
PredictInputs resolve_predict_inputs(TabICL &self);
std::string encode_labeled_powerset(nb::handle labels);
nb::list decode_labeled_powerset(nb::handle encoded);
// A frame's column 1 replaced by its labeled-powerset encoding, on a copy.
nb::object encode_target_column(nb::handle frame);
// The text forms of a frame column's values.
std::vector<std::string> text_column(nb::handle series);
// The greatest text of the non-missing values of column 1, none when it has none.
std::optional<std::string> positive_class(nb::handle train_df);
// The frame's rows whose `pk_col`, as text, is among the domain's column-0 ids.
nb::object keep_domain(TabICL &self, nb::handle frame, const std::string &pk_col, nb::handle domain);
nb::object predict(TabICL &self, nb::handle domain, std::optional<std::int64_t> context_rows);
std::string prediction_table_name(const TabICL &self);
// Refuses, before a prediction run touches anything, a root whose "predictions" member is its own,
// and a prediction table or companion name held by anything but this estimator's earlier run.
void check_prediction_targets(TabICL &self, const std::string &caller);
// The primitive type (a Type) a run's predicted labels are mirrored as: the target member's own
// type, else the type the labeled rows hold; a label set's encoded text is text.
nb::object label_type_of(TabICL &self, const PredictInputs &in);
// `label_type` None: the type the result's labels hold.
nb::object materialize_predictions(TabICL &self, nb::handle root, const std::string &pk_col, nb::handle result_df,
                                   const std::optional<std::string> &positive, nb::handle label_type);

// ---- scoring and ensembles (tabicl_ensemble.cpp) -----------------------------------------------

double binary_auroc(nb::handle actual_bool, nb::handle scores);
nb::dict score(TabICL &self, nb::handle validation, std::optional<std::int64_t> context_rows);
nb::dict tune(TabICL &self, nb::handle candidates);
nb::list make_coverage_windows(TabICL &self, nb::handle train_df, long long members, const std::string &mode,
                               std::optional<std::int64_t> context_rows);
nb::object combine_window_results(nb::handle result_dfs, const std::vector<double> &weights, const std::string &pk_col,
                                  const std::string &task_type);
double score_window_on_validation(const TabICL &self, nb::handle result_df, nb::handle val_df,
                                  const std::string &pk_col);
std::vector<double> determine_ensemble_weights(const TabICL &self, nb::handle result_dfs, const std::string &combiner,
                                               nb::handle val_df, const std::string &pk_col);
std::vector<double> ensemble_selection_weights(const TabICL &self, nb::handle result_dfs, nb::handle val_df,
                                               const std::string &pk_col);
nb::object predict_ensemble(TabICL &self, nb::handle domain, nb::handle context_rows, long long members,
                            const std::string &mode, const std::string &combiner);

// ---- numeric inputs (tabicl_quantiles.cpp) ------------------------------------------------------

inline constexpr const char *kQuantilesModule = "kelvo_duckdb.reasoners.predictive.predictive_tabicl_quantiles";

// One of the missing-value modes, else ValueError opened by `caller`.
std::string handle_missing_option(nb::handle value, const std::string &caller);
// A declared type's name as the type checks compare it: cut at "(", trimmed, upper-cased.
std::string type_name_of(std::string declared);
// ValueError naming each feature column whose declared type is not numeric, opened by `caller`.
void check_features_are_numeric(nb::handle con, const std::string &data_view,
                                const std::vector<std::string> &feature_cols, const std::string &caller,
                                const std::string &mechanism);
// Per feature, its mean over the labeled rows (0.0 without a value there), and the features with a
// NULL on a labeled row, in name order.
struct FillStats {
	std::map<std::string, double> means;
	std::set<std::string> columns_with_nulls;
};
FillStats compute_train_fill_stats(nb::handle con, const std::string &data_view, const std::string &target_col,
                                   const std::vector<std::string> &feature_cols);
// (X, y) of the (id, target) rows in their order, from the feature rows keyed by text.
nb::tuple extract_xy(nb::handle full_df, nb::handle id_target_df, const std::string &pk_col,
                     const std::vector<std::string> &feature_cols, const std::string &caller);

void bind_tabicl_views(nb::module_ &m, nb::class_<TabICL> &cls);
void bind_tabicl_predict(nb::module_ &m, nb::class_<TabICL> &cls);
void bind_tabicl_ensemble(nb::module_ &m, nb::class_<TabICL> &cls);

} // namespace kelvo::tabicl
