// Forecasting as regression: every time step of every series is one row of lagged targets,
// lagged covariates and trailing means, and each step predicts the next time of all series in one
// model call, its predictions then read back as history by the following step.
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
#include <array>
#include <set>

namespace kelvo::tabicl {

namespace {

constexpr const char *kForecastModule = "kelvo_duckdb.reasoners.predictive.predictive_forecast";
// The item_id given to all rows when no item column is named. It is spliced into SQL between
// single quotes without escaping, so it must not contain a quote.
constexpr const char *kSingleSeries = "__single_series__";
// Used only to date the next step; lags and windows count rows, whatever the spacing. Month,
// quarter and year are calendar intervals: one month after January 31 is the last day of February.
constexpr std::array<std::pair<const char *, const char *>, 6> kFreqIntervals{
    {{"H", "1 hour"}, {"D", "1 day"}, {"W", "1 week"}, {"M", "1 month"}, {"Q", "3 month"}, {"Y", "1 year"}}};
// A covariate keeps its own name in the working table, so one called target_col, for example,
// would collide with the column already there.
constexpr std::array<const char *, 4> kReserved{"item_id", "__tabicl_rowid", "target_col", "time_col"};

// Gives nullptr for an unknown code, which each caller turns into its own error.
const char *interval_of(const std::string &freq) {
	for (auto [code, interval] : kFreqIntervals) {
		if (freq == code) {
			return interval;
		}
	}
	return nullptr;
}

// Lags and window widths become row offsets in SQL: positive ints, each once (a lag 0 would copy
// the target into its own features).
std::vector<long long> row_counts(nb::handle given, std::vector<long long> fallback, const char *what) {
	// None and an empty list both mean the defaults.
	if (given.is_none() || nb::len(given) == 0) {
		return fallback;
	}
	std::vector<long long> out;
	std::set<long long> seen;
	for (nb::handle v : given) {
		bool ok = PyLong_Check(v.ptr()) && !PyBool_Check(v.ptr());
		long long n = ok ? PyLong_AsLongLong(v.ptr()) : 0;
		// PyLong_AsLongLong returns -1 both for the number -1 and on overflow, and only a pending
		// error tells them apart. It is cleared so that a value such as 2**70 ends in the
		// ValueError below instead.
		if (ok && n == -1 && PyErr_Occurred()) {
			PyErr_Clear();
			ok = false;
		}
		// The insert is reached only for valid numbers and fails on a repeat: [1, 7, 7] is refused
		// at the second 7, which would have produced two columns named target_lag_7.
		if (!ok || n < 1 || !seen.insert(n).second) {
			raise_error(PyExc_ValueError, std::string("TabICLForecaster: ") + what +
			                                  " must be positive ints without repeats, got " + repr_text(given) + ".");
		}
		out.push_back(n);
	}
	return out;
}

// Holds the checked settings of one forecaster; the data itself lives in the working table in the
// database, which grows by one row per series with each step.
struct Forecaster : TableDriver {
	std::string table_name, target_col, time_col;
	std::optional<std::string> item_id_col;
	std::vector<std::string> covariate_cols;
	std::string freq;
	std::vector<long long> lags, rolling_windows;
	std::int64_t seed = 42;
	std::string tabfm_model;

	std::string step_view() const {
		return "vesk_" + name + "_step";
	}
};

void forecaster_init(Forecaster *self, nb::object model, nb::handle table, std::string target_col, std::string time_col,
                     std::optional<std::string> item_id_col, nb::handle covariate_cols, nb::handle freq,
                     nb::handle lags, nb::handle rolling_windows, nb::handle seed, nb::handle tabfm_model) {
	// The binding lets None through for freq, so it is caught here together with other
	// non-strings.
	if (!PyUnicode_Check(freq.ptr()) || !interval_of(text_of(freq))) {
		nb::list codes;
		for (auto [code, interval] : kFreqIntervals) {
			codes.append(code);
		}
		codes.sort();
		raise_error(PyExc_ValueError, "freq must be one of " + repr_text(codes) + ", got " + repr_text(freq));
	}
	std::vector<std::string> covariates;
	if (!covariate_cols.is_none()) {
		for (nb::handle c : covariate_cols) {
			covariates.push_back(text_of(c));
		}
	}
	// All clashes are gathered before raising, so a single error names them together in sorted
	// order.
	std::vector<std::string> clash;
	for (const char *reserved : kReserved) {
		if (std::find(covariates.begin(), covariates.end(), reserved) != covariates.end()) {
			clash.push_back(reserved);
		}
	}
	std::sort(clash.begin(), clash.end());
	if (!clash.empty()) {
		raise_error(PyExc_ValueError,
		            "TabICLForecaster: covariate_cols cannot use reserved names " + repr_text(names(clash)) + ".");
	}
	std::vector<long long> lag_list = row_counts(lags, {1, 2, 3, 7}, "lags");
	std::vector<long long> window_list = row_counts(rolling_windows, {7, 28}, "rolling_windows");
	// Built before the placement new, like the checks above, so that a refusal by TabICL leaves
	// self untouched. Its seed is read back below.
	nb::object est =
	    nb::type<TabICL>()(model, "task_type"_a = "regression", "seed"_a = seed, "tabfm_model"_a = tabfm_model);
	// The table may be an object with a table_name attribute or the name itself.
	nb::object table_attr = attr_opt(table, "table_name");
	new (self) Forecaster();
	self->model = std::move(model);
	self->table_name = text_of(table_attr.is_valid() ? table_attr : nb::borrow(table));
	self->target_col = std::move(target_col);
	self->time_col = std::move(time_col);
	// An empty column name counts as none given, which makes the table a single series.
	if (item_id_col && !item_id_col->empty()) {
		self->item_id_col = std::move(item_id_col);
	}
	self->covariate_cols = std::move(covariates);
	self->freq = text_of(freq);
	self->lags = std::move(lag_list);
	self->rolling_windows = std::move(window_list);
	self->seed = nb::cast<TabICL &>(est).seed;
	self->tabfm_model = text_of(tabfm_model);
	// The object's address keeps the tables and views of two living forecasters on one connection
	// apart. An address can return after an object is gone, which the CREATE OR REPLACE statements
	// tolerate.
	self->name = "tabicl_forecast_" + std::to_string(reinterpret_cast<std::uintptr_t>(self));
	self->tabicl = std::move(est);
}

// Names and order of the model's inputs. They must match the aliases written by lag_columns: lags
// 1 and 2, covariate price and window 7 give item_id, the three calendar parts, target_lag_1,
// price_lag_1, target_lag_2, price_lag_2, target_rollmean_7.
std::vector<std::string> feature_columns(const Forecaster &f) {
	std::vector<std::string> out{"item_id", "time_col_year", "time_col_month", "time_col_dow"};
	for (long long lag : f.lags) {
		out.push_back("target_lag_" + std::to_string(lag));
		for (const std::string &c : f.covariate_cols) {
			out.push_back(c + "_lag_" + std::to_string(lag));
		}
	}
	for (long long w : f.rolling_windows) {
		out.push_back("target_rollmean_" + std::to_string(w));
	}
	return out;
}

// Copies the source table under fixed column names. Predictions are appended to the copy, so the
// source stays unchanged, and replacing it at each forecast drops the predictions of the previous
// run.
void init_working_table(const Forecaster &f) {
	std::string item = f.item_id_col ? quote_identifier(*f.item_id_col) : std::string("'") + kSingleSeries + "'";
	std::string covariates;
	for (const std::string &c : f.covariate_cols) {
		covariates += ", " + quote_identifier(c) + " AS " + quote_identifier(c);
	}
	run_statement(model_con(f.model), "CREATE OR REPLACE TABLE " + quote_identifier(f.working()) + " AS\nSELECT " +
	                                      item + " AS item_id,\n" + quote_identifier(f.time_col) + " AS time_col,\n" +
	                                      quote_identifier(f.target_col) + " AS target_col" +
	                                      (covariates.empty() ? "" : "\n" + covariates) + "\nFROM " +
	                                      quote_identifier(f.table_name) + ";");
}

// Text key of one series at one time. The view and the second query in predict_one_step both build
// it with this expression, which is what lets their rows be merged.
constexpr const char *kRowKey = "item_id || '_' || CAST(time_col AS VARCHAR) AS row_id";

// The lag columns of the target and the covariates, then the target's rolling means, each written
// by the caller's expression: the history reads them through windows, a step through its rows.
template <class Lag, class Mean>
void lag_columns(const Forecaster &f, std::vector<std::string> &items, Lag lag_of, Mean mean_of) {
	for (long long lag : f.lags) {
		std::string l = std::to_string(lag);
		items.push_back(lag_of("target_col", l) + " AS " + quote_identifier("target_lag_" + l));
		for (const std::string &c : f.covariate_cols) {
			items.push_back(lag_of(quote_identifier(c), l) + " AS " + quote_identifier(c + "_lag_" + l));
		}
	}
	for (long long w : f.rolling_windows) {
		std::string n = std::to_string(w);
		items.push_back(mean_of(n) + " AS " + quote_identifier("target_rollmean_" + n));
	}
}

// Features of the known rows, each looking only at earlier rows of its series. For targets 10, 20,
// 30, lag 1 is NULL, 10, 20.
std::string historical_features_sql(const Forecaster &f) {
	std::vector<std::string> items{"item_id",
	                               kRowKey,
	                               "target_col",
	                               "EXTRACT(year FROM time_col) AS time_col_year",
	                               "EXTRACT(month FROM time_col) AS time_col_month",
	                               "EXTRACT(dow FROM time_col) AS time_col_dow"};
	lag_columns(
	    f, items, [](const std::string &col, const std::string &l) { return "LAG(" + col + ", " + l + ") OVER w"; },
	    [](const std::string &n) {
		    // The frame ends at 1 PRECEDING so a row's own target never enters its mean. With
		    // width 2, targets 10, 20, 30 give NULL, 10, 15.
		    return "AVG(target_col) OVER (PARTITION BY item_id ORDER BY time_col ROWS BETWEEN " + n +
			       " PRECEDING AND 1 PRECEDING)";
	    });
	return "SELECT " + joined(items, ",\n       ") + "\nFROM " + quote_identifier(f.working()) +
	       "\nWINDOW w AS (PARTITION BY item_id ORDER BY time_col)";
}

// One row per series for the time after its last one. The row being predicted is not in the table,
// so lag l is simply the l-th newest row: after 10, 20, 30, lag 1 is 30, lag 2 is 20 and the mean
// of width 2 is 25, just as LAG would give on the next row. A series shorter than a lag gets NULL.
std::string step_features_sql(const Forecaster &f) {
	const char *interval = interval_of(f.freq);
	// Needed although the constructor checks freq, because the attribute can be assigned from
	// Python later.
	if (!interval) {
		raise_key_error(py_text(f.freq));
	}
	// Each series continues from its own last time, so series that end on different dates are
	// stepped independently.
	std::vector<std::string> agg{"item_id", std::string("MAX(time_col) FILTER (WHERE rn = 1) + INTERVAL '") + interval +
	                                            "' AS time_col"};
	lag_columns(
	    f, agg,
	    [](const std::string &col, const std::string &l) { return "MAX(" + col + ") FILTER (WHERE rn = " + l + ")"; },
	    [](const std::string &n) { return "AVG(target_col) FILTER (WHERE rn <= " + n + ")"; });
	// The target is a typed NULL since its value is still to be predicted. The calendar parts are
	// computed in this outer query because they need the new time_col made in agg.
	std::vector<std::string> outer{"item_id",
	                               "time_col",
	                               kRowKey,
	                               "CAST(NULL AS DOUBLE) AS target_col",
	                               "EXTRACT(year FROM time_col) AS time_col_year",
	                               "EXTRACT(month FROM time_col) AS time_col_month",
	                               "EXTRACT(dow FROM time_col) AS time_col_dow"};
	// Item and calendar columns are already in the list; selecting them again would duplicate
	// them.
	for (const std::string &name : feature_columns(f)) {
		if (name != "item_id" && name != "time_col_year" && name != "time_col_month" && name != "time_col_dow") {
			outer.push_back(quote_identifier(name));
		}
	}
	// rn counts back from the newest row of each series. It gives a definite order only if no time
	// repeats within a series, which forecast checks first.
	return "WITH ranked AS (\n    SELECT *, ROW_NUMBER() OVER (PARTITION BY item_id ORDER BY time_col DESC) AS rn "
	       "FROM " +
	       quote_identifier(f.working()) + "\n),\nagg AS (\n    SELECT " + joined(agg, ",\n           ") +
	       "\n    FROM ranked\n    GROUP BY item_id\n)\nSELECT " + joined(outer, ",\n       ") + "\nFROM agg";
}

nb::object predict_one_step(Forecaster &f, nb::handle context_rows) {
	nb::object con = model_con(f.model);
	std::string view = f.step_view();
	// Matching by name is required because the step half has a time_col that the history half
	// lacks; history rows get NULL there.
	std::string combined = "(" + historical_features_sql(f) + ")\nUNION ALL BY NAME\n(" + step_features_sql(f) + ")";
	run_statement(con, "CREATE OR REPLACE VIEW " + quote_identifier(view) + " AS\nSELECT *, " + rowid_select("row_id") +
	                       "\nFROM (" + combined + ");");
	// History and step rows go to the model through one view, so all series are predicted in a
	// single call.
	nb::object result = run_tabfm(f.estimator(), view, "row_id", "target_col", feature_columns(f),
	                              context_rows_option(context_rows, "TabICLForecaster.forecast(): "));
	// The step query runs again to recover item and time for each key. The working table has not
	// changed since the view was made, so the keys come out the same.
	nb::object next =
	    fetch_df(con, "SELECT item_id, time_col, " + std::string(kRowKey) + " FROM (" + step_features_sql(f) + ");");
	// The inner join keeps only the rows of the new step, whatever else the result holds.
	nb::object joined_rows = merged_on(next, result[names({"row_id", "yhat"})], nb::str("row_id"), "inner");
	nb::object out = joined_rows[names({"item_id", "time_col", "yhat"})];
	// Named target_col again so that forecast can insert the rows into the working table as they
	// are.
	return columns_renamed(out, renamed("yhat", "target_col"));
}

// One row per (item, time): a repeated pair would give two rows one key.
void check_unique_steps(const Forecaster &f) {
	// Reads the working table, so init_working_table must have run. LIMIT 1 is enough, as the
	// error names just one offending pair.
	nb::object row = fetch_one(model_con(f.model), "SELECT item_id, time_col FROM " + quote_identifier(f.working()) +
	                                                   " GROUP BY item_id, time_col HAVING COUNT(*) > 1 LIMIT 1;");
	if (!row.is_none()) {
		raise_error(PyExc_ValueError, "TabICLForecaster.forecast(): " + quote_identifier(f.table_name) +
		                                  " has more than one row of series " + repr_text(row[0]) + " at " +
		                                  text_of(row[1]) + "; each (item, time) pair must occur once.");
	}
}

nb::object forecast(Forecaster &f, nb::handle prediction_length, nb::handle context_rows) {
	// Compared as Python objects, so a value that cannot be ordered against an int raises Python's
	// own TypeError.
	if (prediction_length < nb::int_(1)) {
		raise_error(PyExc_ValueError, "prediction_length must be >= 1, got " + repr_text(prediction_length));
	}
	ensure_extension_loaded(f.estimator());
	// The table has to exist before the uniqueness check, and both must come before the first
	// step, whose row numbering depends on them.
	init_working_table(f);
	check_unique_steps(f);
	nb::object con = model_con(f.model);
	nb::list steps;
	std::vector<std::string> columns{"item_id", "time_col", "target_col"};
	columns.insert(columns.end(), f.covariate_cols.begin(), f.covariate_cols.end());
	std::vector<std::string> quoted;
	for (const std::string &c : columns) {
		quoted.push_back(quote_identifier(c));
	}
	std::string insert_name = "vesk_" + f.name + "_step_insert";
	// Python's range gives the step numbers from 1: a length of 3 yields 1, 2, 3. A length such as
	// 2.5 fails here with a TypeError.
	nb::object count = nb::module_::import_("builtins").attr("range")(1, prediction_length + nb::int_(1));
	for (nb::handle step : count) {
		nb::object frame = frame_copy(predict_one_step(f, context_rows));
		frame["step"] = step;
		steps.append(frame);
		// A second copy without the step column, which the working table does not have.
		nb::object insert = frame_copy(frame[names({"item_id", "time_col", "target_col"})]);
		// Future covariates are unknown and stored as NULL, so at step s a covariate lag l still
		// holds a known value only when l >= s. At step 2, lag 1 is NULL while lag 2 reads the
		// last real row.
		for (const std::string &c : f.covariate_cols) {
			insert[py_text(c)] = nb::none();
		}
		// This insert is what makes the forecast recursive: the new row becomes rn = 1 for the
		// following step, so target lags and means run over predictions. Columns are listed by
		// name on both sides, so the frame's own order does not matter.
		run_with_frame(con, insert_name, insert,
		               "INSERT INTO " + quote_identifier(f.working()) + " (" + joined(quoted, ", ") + ") SELECT " +
		                   joined(quoted, ", ") + " FROM " + quote_identifier(insert_name) + ";");
	}
	// Row labels are renumbered across steps, and the column gets its public name only now because
	// the inserts needed target_col.
	nb::object out = pandas().attr("concat")(steps, "ignore_index"_a = true);
	return columns_renamed(out, renamed("target_col", "predicted_value"));
}

} // namespace

} // namespace kelvo::tabicl

namespace kelvo {

void register_predictive_forecast() {
	using namespace tabicl;
	nb::module_ m = submodule(kForecastModule);
	// Python copies of the constants above; changing them from Python does not affect the checks
	// made here.
	nb::dict intervals;
	for (auto [code, interval] : kFreqIntervals) {
		intervals[code] = interval;
	}
	nb::setattr(m, "_FREQ_INTERVALS", intervals);
	nb::setattr(m, "_SINGLE_SERIES_ITEM_ID", nb::str(kSingleSeries));
	nb::list reserved;
	for (const char *name : kReserved) {
		reserved.append(name);
	}
	nb::setattr(m, "_RESERVED_COLUMN_NAMES", nb::frozenset(reserved));
	// Of the bound attributes only model and freq can be assigned. The underscored methods expose
	// single stages, and _predict_one_step needs the working table already in place.
	nb::class_<Forecaster>(m, "TabICLForecaster", nb::type_slots(gc_slots<Forecaster>()),
	                       "Recursive multi-step forecasts of a numeric column of a time-series table, one series or "
	                       "many told apart by item_id_col: each step is one regression call of the tabular model.")
	    .def("__init__", &forecaster_init, "model"_a, "table"_a, "target_col"_a, "time_col"_a,
		     "item_id_col"_a.none() = nb::none(), "covariate_cols"_a.none() = nb::none(), "freq"_a.none() = "D",
		     "lags"_a.none() = nb::none(), "rolling_windows"_a.none() = nb::none(), "seed"_a = 42,
		     "tabfm_model"_a = "tabicl-v2")
	    .def_rw("model", &Forecaster::model)
	    .def_ro("table_name", &Forecaster::table_name)
	    .def_ro("target_col", &Forecaster::target_col)
	    .def_ro("time_col", &Forecaster::time_col)
	    .def_ro("item_id_col", &Forecaster::item_id_col)
	    .def_ro("covariate_cols", &Forecaster::covariate_cols)
	    .def_rw("freq", &Forecaster::freq)
	    .def_ro("lags", &Forecaster::lags)
	    .def_ro("rolling_windows", &Forecaster::rolling_windows)
	    .def_ro("seed", &Forecaster::seed)
	    .def_ro("tabfm_model", &Forecaster::tabfm_model)
	    .def_ro("_name", &Forecaster::name)
	    .def_ro("_tabicl", &Forecaster::tabicl)
	    .def("_working_table", &Forecaster::working)
	    .def("_init_working_table", &init_working_table)
	    .def("_feature_columns", &feature_columns)
	    .def("_historical_features_sql", &historical_features_sql)
	    .def("_step_features_sql", &step_features_sql)
	    .def("_predict_one_step", &predict_one_step, "context_rows"_a.none())
	    .def("forecast", &forecast, "prediction_length"_a, "context_rows"_a.none() = nb::none(),
		     "Forecast prediction_length steps of every series: item_id, time_col, predicted_value, step (from 1).");
}

} // namespace kelvo
