// Quantile predictions of a numeric target through the engine's quantile macro, and the numeric
// inputs that every estimator running the model's weights outside anofox_tabfm shares: they take
// numbers only, and all fill missing values from one set of training statistics.
#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/gc.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/submodules.hpp"
#include "kelvo/common/state/model_state.hpp"
#include "kelvo/database/connection/model_connection.hpp"
#include "kelvo/database/load/sql_text.hpp"
#include "kelvo/reasoners/predictive/register.hpp"
#include "kelvo/reasoners/predictive/tabular/tabicl.hpp"
#include "kelvo/reasoners/predictive/tabular/tabicl_frames.hpp"

#include <algorithm>
#include <array>
#include <map>

namespace kelvo::tabicl {

namespace {

// The lookup uses bare upper-case names, because type_name_of first cuts a type's parameters:
// DECIMAL(18,3) is found here as DECIMAL. A type that is not listed, such as VARCHAR or DATE, is
// refused.
constexpr std::array<const char *, 13> kNumericTypes{"TINYINT",  "SMALLINT",  "INTEGER",  "BIGINT",  "HUGEINT",
                                                     "UTINYINT", "USMALLINT", "UINTEGER", "UBIGINT", "FLOAT",
                                                     "DOUBLE",   "DECIMAL",   "BOOLEAN"};
constexpr std::array<const char *, 3> kHandleMissing{"error", "mean", "indicator"};
// These name the columns quantiles_predict puts beside the key, so a key column of the same name
// could not be told apart in the result.
constexpr std::array<const char *, 2> kReservedOutputs{"predicted_value", "quantiles"};

// Sorting keeps the error text independent of the array's order: the handle_missing choices read
// error, indicator, mean.
nb::list sorted_names(const char *const *begin, const char *const *end) {
	std::vector<std::string> out(begin, end);
	std::sort(out.begin(), out.end());
	return names(out);
}

// A dollar-quoted literal whose tag occurs nowhere in the text, so the text needs no escaping.
std::string dollar_quoted(const std::string &text) {
	// The loop ends because a finite text can contain only finitely many tags. A text that holds
	// $q0$ but not $q1$ is wrapped in $q1$.
	for (int n = 0;; ++n) {
		std::string tag = "$q" + std::to_string(n) + "$";
		if (text.find(tag) == std::string::npos) {
			return tag + text + tag;
		}
	}
}

} // namespace

std::string type_name_of(std::string declared) {
	// Without a parenthesis find returns npos and the whole text is kept. For " decimal(18,3)" the
	// cut leaves " decimal", which then becomes DECIMAL.
	std::string text = declared.substr(0, declared.find('('));
	size_t start = text.find_first_not_of(" \t\n"), stop = text.find_last_not_of(" \t\n");
	// A blank text has no first character to start from, and substr at npos would throw, so it
	// becomes the empty name, which matches no type.
	text = start == std::string::npos ? "" : text.substr(start, stop - start + 1);
	// The character goes through unsigned char because toupper is undefined for negative values,
	// which bytes outside ASCII can be.
	std::transform(text.begin(), text.end(), text.begin(),
	               [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
	return text;
}

// Returns the option as text once it is known to be one of the listed modes. The type test comes
// first, so a value that is not a str goes straight to the error and is not read as text.
std::string handle_missing_option(nb::handle value, const std::string &caller) {
	if (!PyUnicode_Check(value.ptr()) ||
	    std::find(kHandleMissing.begin(), kHandleMissing.end(), text_of(value)) == kHandleMissing.end()) {
		raise_error(PyExc_ValueError, caller + ": handle_missing must be one of " +
		                                  repr_text(sorted_names(kHandleMissing.begin(), kHandleMissing.end())) +
		                                  ", got " + repr_text(value) + ".");
	}
	return text_of(value);
}

void check_features_are_numeric(nb::handle con, const std::string &data_view,
                                const std::vector<std::string> &feature_cols, const std::string &caller,
                                const std::string &mechanism) {
	// DESCRIBE gives a row per column with its name first and its type second. The map lets the
	// features be looked up by name whatever the view's column order.
	std::map<std::string, std::string> declared;
	for (nb::handle row : fetch_all(con, "DESCRIBE " + quote_identifier(data_view) + ";")) {
		declared[text_of(row[0])] = text_of(row[1]);
	}
	// Offenders are collected before raising, so one error names them together with their declared
	// types.
	nb::list bad;
	for (const std::string &c : feature_cols) {
		auto it = declared.find(c);
		// A feature the view does not have gets the empty type name, which is in no list, so it is
		// reported with "?" as its type instead of slipping through.
		std::string type = it == declared.end() ? "" : type_name_of(it->second);
		if (std::find(kNumericTypes.begin(), kNumericTypes.end(), type) == kNumericTypes.end()) {
			bad.append(nb::make_tuple(py_text(c), py_text(it == declared.end() ? "?" : it->second)));
		}
	}
	if (nb::len(bad) > 0) {
		raise_error(PyExc_ValueError,
		            caller + ": non-numeric feature column(s) " + repr_text(bad) +
		                " -- unlike TabICL.predict() (which routes categorical/text features through anofox-tabfm's "
		                "own encoding), " +
		                mechanism +
		                " only accepts numeric features directly. Restrict the schema to numeric properties for this "
		                "call.");
	}
}

// Asks for two aggregates per feature in a single SELECT and reads them back by position. Both are
// filtered to rows whose target is not NULL, so unlabeled rows influence neither the means nor the
// set of columns with NULLs.
FillStats compute_train_fill_stats(nb::handle con, const std::string &data_view, const std::string &target_col,
                                   const std::vector<std::string> &feature_cols) {
	std::string q_target = quote_identifier(target_col);
	std::vector<std::string> items;
	for (const std::string &c : feature_cols) {
		std::string q_c = quote_identifier(c);
		// A BOOLEAN counts as a number, but DuckDB averages no BOOLEAN.
		items.push_back("AVG(CAST(" + q_c + " AS DOUBLE)) FILTER (WHERE " + q_target + " IS NOT NULL) AS " +
		                quote_identifier(c + "__mean"));
		// A feature that is NULL in unlabeled rows alone counts zero here, and so gets no
		// indicator column in feature_select.
		items.push_back("COUNT(*) FILTER (WHERE " + q_c + " IS NULL AND " + q_target + " IS NOT NULL) AS " +
		                quote_identifier(c + "__nulls"));
	}
	nb::object row = fetch_one(con, "SELECT " + joined(items, ", ") + " FROM " + quote_identifier(data_view) + ";");
	FillStats stats;
	for (size_t i = 0; i < feature_cols.size(); ++i) {
		// Feature i has its mean at 2i and its NULL count at 2i + 1: with features a and b, b's
		// pair sits at positions 2 and 3. The two push_back calls above must keep this order.
		nb::object mean = row[2 * i];
		// AVG over no values is NULL, as when a feature is NULL in every labeled row or no row is
		// labeled. The fill value is then 0.0.
		stats.means[feature_cols[i]] = mean.is_none() ? 0.0 : nb::cast<double>(nb::float_(mean));
		if (nb::cast<long long>(row[2 * i + 1]) != 0) {
			stats.columns_with_nulls.insert(feature_cols[i]);
		}
	}
	return stats;
}

// Joins the features onto the (id, target) rows and takes both the matrix and the targets from
// that one joined frame, so row i of x belongs to entry i of y. The id and target are taken by
// position, first and second column, whatever their names.
nb::tuple extract_xy(nb::handle full_df, nb::handle id_target_df, const std::string &pk_col,
                     const std::vector<std::string> &feature_cols, const std::string &caller) {
	// The ids are turned into text on a copy, which leaves the caller's frame as it was. The key
	// in full_df is not cast here, so it has to arrive as text for the merge to match.
	nb::object copy = frame_copy(id_target_df);
	nb::object columns = frame_columns(copy);
	nb::object id_col = columns[0], target = columns[1];
	copy[id_col] = as_dtype(copy[id_col], "str");
	// A left merge keeps the order of the id rows and keeps ids without features, which the
	// indicator column then marks as something other than "both".
	nb::object joined_rows = copy.attr("merge")(full_df, "how"_a = "left", "left_on"_a = id_col,
	                                            "right_on"_a = py_text(pk_col), "indicator"_a = "__tabicl_found");
	if (any_true(joined_rows["__tabicl_found"].attr("ne")("both"))) {
		raise_error(PyExc_ValueError, caller + ": some rows in `train`/`validation` had no matching feature row -- "
		                                       "check that every id selected there actually exists in the root "
		                                       "concept's table.");
	}
	std::vector<std::string> null_cols;
	// This runs after the check for unmatched ids, since an unmatched row has missing values in
	// its feature columns too and would be reported as NULL data.
	for (const std::string &c : feature_cols) {
		if (any_true(missing(joined_rows[py_text(c)]))) {
			null_cols.push_back(c);
		}
	}
	if (!null_cols.empty()) {
		raise_error(PyExc_ValueError, caller + ": feature column(s) " + repr_text(names(null_cols)) +
		                                  " contain a NULL value on an otherwise-matched row (every id was found -- "
		                                  "this is not a missing-row problem) -- clean the underlying data, or pass a "
		                                  "handle_missing option if this class offers one.");
	}
	// Selecting by feature_cols fixes the column order of the matrix to the order of that list.
	nb::object x = float_array(joined_rows[names(feature_cols)]);
	nb::object y = joined_rows[target].attr("to_numpy")();
	return nb::make_tuple(x, y);
}

namespace {

struct Quantiles {
	nb::object model;
	std::string onnx_model_path, handle_missing;
	nb::object tabicl;

	// Passes the held Python references to f. A new nb::object field has to be added here as well,
	// or the collector slots built from this type would not know of it.
	template <class F>
	void for_each_ref(F &&f) {
		f(model);
		f(tabicl);
	}
};

std::string default_onnx_path() {
	return text_of(nb::module_::import_("os.path").attr("expanduser")("~/.cache/vesk/tabicl_quantile_regress.onnx"));
}

// The option check and the inner estimator can both raise, so they come before the placement new:
// a refused argument leaves no half-filled object behind. The model is moved only after the
// estimator has been built from it.
void quantiles_init(Quantiles *self, nb::object model, nb::handle train, nb::handle validation, nb::handle seed,
                    nb::handle onnx_model_path, nb::handle handle_missing) {
	std::string mode = handle_missing_option(handle_missing, "TabICLQuantiles");
	nb::object est = nb::type<TabICL>()(model, "train"_a = train, "validation"_a = validation,
	                                    "task_type"_a = "regression", "seed"_a = seed);
	new (self) Quantiles();
	self->model = std::move(model);
	// None and an empty value both select the default. It is read from the module attribute at
	// construction, so a replaced _DEFAULT_ONNX_MODEL_PATH takes effect for objects created later.
	self->onnx_model_path = onnx_model_path.is_none() || !truthy(onnx_model_path)
	                            ? text_of(nb::module_::import_(kQuantilesModule).attr("_DEFAULT_ONNX_MODEL_PATH"))
	                            : text_of(onnx_model_path);
	self->handle_missing = std::move(mode);
	self->tabicl = std::move(est);
}

// Builds the feature part of a select list according to handle_missing. The caller puts the same
// text into the labeled and the unlabeled half of its query, which a UNION ALL needs, as it
// matches columns by position.
std::string feature_select(Quantiles &q, const std::string &data_view, const std::string &target_col,
                           const std::vector<std::string> &feature_cols) {
	std::vector<std::string> items;
	// In this mode the columns are passed on as they are, with no cast, no fill and no extra query
	// for statistics.
	if (q.handle_missing == "error") {
		for (const std::string &c : feature_cols) {
			items.push_back(quote_identifier(c));
		}
		return joined(items, ", ");
	}
	FillStats stats = compute_train_fill_stats(model_con(q.model), data_view, target_col, feature_cols);
	for (const std::string &c : feature_cols) {
		// Python's repr of a float reads back as the same double, so the fill value loses no
		// digits. With a mean of 2.5 the item for age is COALESCE(CAST("age" AS DOUBLE), 2.5) AS
		// "age".
		items.push_back("COALESCE(CAST(" + quote_identifier(c) + " AS DOUBLE), " +
		                repr_text(nb::float_(stats.means[c])) + ") AS " + quote_identifier(c));
	}
	// The indicators follow the filled features. If price has a NULL among the labeled rows, a row
	// with NULL price gets the mean as price and 1 as price_was_null; other rows get 0.
	if (q.handle_missing == "indicator") {
		for (const std::string &c : stats.columns_with_nulls) {
			items.push_back("(" + quote_identifier(c) + " IS NULL)::INTEGER AS " + quote_identifier(c + "_was_null"));
		}
	}
	return joined(items, ", ");
}

nb::object quantiles_predict(Quantiles &q, nb::handle domain) {
	// Tested before the views are built, so a missing model file costs no database work.
	if (!truthy(nb::module_::import_("os.path").attr("exists")(py_text(q.onnx_model_path)))) {
		raise_error(PyExc_RuntimeError,
		            "TabICLQuantiles: no ONNX model found at '" + q.onnx_model_path +
		                "' -- export the quantile ONNX model first: it needs the regression weights downloaded with "
		                "anofox_tabfm's tabfm_download('regression', ...) and the tabicl package installed; see the "
		                "export's own documentation for why and how.");
	}
	TabICL &est = nb::cast<TabICL &>(q.tabicl);
	PredictInputs in = resolve_predict_inputs(est);
	std::string view = "vesk_tabicl_qdata_" + est.tabicl_name;
	DataView dv = build_data_view(est, in.root, in.target_col, in.train_df, view);
	// The key takes its real name back near the end, next to these output columns. The test has to
	// wait for build_data_view, which reports the key's name.
	if (std::find(kReservedOutputs.begin(), kReservedOutputs.end(), dv.pk_col) != kReservedOutputs.end()) {
		raise_error(PyExc_ValueError, "TabICLQuantiles.predict(): the root concept's PK column is named " +
		                                  repr_text(py_text(dv.pk_col)) +
		                                  ", which collides with this function's own output/internal column name(s) (" +
		                                  repr_text(sorted_names(kReservedOutputs.begin(), kReservedOutputs.end())) +
		                                  ") -- rename the PK property to something else.");
	}
	nb::object con = model_con(q.model);
	check_features_are_numeric(con, view, dv.feature_cols, "TabICLQuantiles", "this ONNX graph");
	std::string q_view = quote_identifier(view), q_target = quote_identifier(in.target_col);
	std::string q_rowid = quote_identifier(kRowId);
	std::string select = feature_select(q, view, in.target_col, dv.feature_cols);
	// The labeled rows supply the context and the unlabeled ones the rows to predict. Both halves
	// carry the row id as id, which is how the results find their keys again.
	std::string features = "(SELECT " + q_rowid + " AS id, " + select + " FROM " + q_view + " WHERE " + q_target +
	                       " IS NOT NULL ORDER BY " + q_rowid + ") UNION ALL (SELECT " + q_rowid + " AS id, " + select +
	                       " FROM " + q_view + " WHERE " + q_target + " IS NULL ORDER BY " + q_rowid + ")";
	// Paired with the features by id: neither query's order holds inside the macro's statement.
	std::string targets = "SELECT " + q_rowid + " AS id, " + q_target + " FROM " + q_view + " WHERE " + q_target +
	                      " IS NOT NULL ORDER BY " + q_rowid;
	// The path goes into an ordinary quoted literal and needs its quotes escaped, while the two
	// queries, full of quoted names, are passed dollar-quoted.
	std::string escaped = single_quoted(q.onnx_model_path);
	// The engine's macros are temporary: a rollback since the load would have dropped them.
	prepare_vesk_macros(q.model);
	nb::object result =
	    fetch_df(con, "\n            SELECT id, quantiles FROM vesk_onnx_quantile_regress(\n                '" +
		                  escaped + "',\n                " + dollar_quoted(features) + ",\n                " +
		                  dollar_quoted(targets) + "\n            );");
	nb::object ids =
	    fetch_df(con, "SELECT DISTINCT " + q_rowid + " AS \"__tabicl_predict_rowid\", " + quote_identifier(dv.pk_col) +
		                  " AS \"__tabicl_predict_pk\" FROM " + q_view + ";");
	// The merge compares values of one type: the macro's ids and the view's row ids are both made
	// text first.
	result["id"] = as_dtype(result["id"], "str");
	ids["__tabicl_predict_rowid"] = as_dtype(ids["__tabicl_predict_rowid"], "str");
	nb::object out = merged_by(result, ids, nb::str("id"), nb::str("__tabicl_predict_rowid"), "left");
	// Both join columns go before the key is renamed, so a key that is itself called id does not
	// meet the macro's id column.
	out = columns_renamed(columns_dropped(out, names({"id", "__tabicl_predict_rowid"})),
	                      renamed("__tabicl_predict_pk", dv.pk_col));
	// The point prediction is the plain mean of a row's quantiles, computed row by row in the
	// order of the merged frame and assigned by position.
	nb::list means;
	for (nb::handle row : list_of(out["quantiles"])) {
		// numpy's own mean, whose pairwise sums a plain loop would not repeat bit for bit.
		means.append(nb::cast<double>(numpy().attr("mean")(numpy_asarray(row, "float64"))));
	}
	out["predicted_value"] = means;
	if (!domain.is_none()) {
		out = keep_domain(est, out, dv.pk_col, domain);
	}
	return renumbered(out[names({dv.pk_col, "predicted_value", "quantiles"})]);
}

nb::dict means_dict(const FillStats &stats) {
	nb::dict out;
	for (const auto &[name, mean] : stats.means) {
		out[py_text(name)] = mean;
	}
	return out;
}

} // namespace

} // namespace kelvo::tabicl

namespace kelvo {

// Publishes the constants and helpers on the module as well as the class. The constants become
// frozensets, so Python code can read them but not alter them in place.
void register_predictive_tabicl_quantiles() {
	using namespace tabicl;
	nb::module_ m = submodule(kQuantilesModule);
	nb::setattr(m, "_NUMERIC_SQL_TYPE_NAMES", nb::frozenset(names({kNumericTypes.begin(), kNumericTypes.end()})));
	nb::setattr(m, "_SUPPORTED_HANDLE_MISSING", nb::frozenset(names({kHandleMissing.begin(), kHandleMissing.end()})));
	nb::setattr(m, "_RESERVED_PREDICT_OUTPUT_NAMES",
	            nb::frozenset(names({kReservedOutputs.begin(), kReservedOutputs.end()})));
	// The home directory is expanded once, at registration; a later change of it does not move the
	// default path.
	nb::setattr(m, "_DEFAULT_ONNX_MODEL_PATH", py_text(default_onnx_path()));
	m.def("_check_features_are_numeric", &check_features_are_numeric, "con"_a, "data_view"_a, "feature_cols"_a,
	      "caller_name"_a, "mechanism"_a = "this ONNX graph",
	      "Refuse feature columns whose declared type is not numeric, naming each with its type.");
	m.def(
	    "_compute_train_fill_stats",
	    [](nb::handle con, const std::string &data_view, const std::string &target_col,
		   const std::vector<std::string> &feature_cols) {
		    // The C++ result is turned into a dict and a set, since FillStats itself is not handed
		    // to Python here.
		    FillStats stats = compute_train_fill_stats(con, data_view, target_col, feature_cols);
		    nb::set nulls;
		    for (const std::string &c : stats.columns_with_nulls) {
			    nulls.add(py_text(c));
		    }
		    return nb::make_tuple(means_dict(stats), nulls);
	    },
	    "con"_a, "data_view"_a, "target_col"_a, "feature_cols"_a,
	    "(means, columns with NULLs) of the features over the labeled rows, from one statement.");
	m.def("_extract_xy", &extract_xy, "full_df"_a, "id_target_df"_a, "pk_col"_a, "feature_cols"_a,
	      "caller_name"_a = "TabICLFineTuner", "Feature matrix and targets of the (id, target) rows, in their order.");
	nb::class_<Quantiles>(m, "TabICLQuantiles", nb::type_slots(gc_slots<Quantiles>()),
	                      "999-quantile predictive distributions of a numeric target for the unlabeled entities, "
	                      "through the engine's quantile regression over the flattened numeric features.")
	    .def("__init__", &quantiles_init, "model"_a, "train"_a.none() = nb::none(), "validation"_a.none() = nb::none(),
		     "seed"_a = 42, "onnx_model_path"_a.none() = nb::none(), "handle_missing"_a = "error")
	    .def_rw("model", &Quantiles::model)
	    .def_ro("onnx_model_path", &Quantiles::onnx_model_path)
	    .def_ro("handle_missing", &Quantiles::handle_missing)
	    .def_ro("_tabicl", &Quantiles::tabicl)
	    .def("predict", &quantiles_predict, "domain"_a.none() = nb::none(),
		     "The key, the mean and the 999 quantiles of every unlabeled entity (of `domain`'s when given).");
}

} // namespace kelvo
