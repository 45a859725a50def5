// Scoring against validation labels, the search over the context cap, and ensembles over
// several windows of the labeled rows with their weights.
#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/database/load/sql_text.hpp"
#include "kelvo/reasoners/predictive/metrics.hpp"
#include "kelvo/reasoners/predictive/relations.hpp"
#include "kelvo/reasoners/predictive/tabular/tabicl.hpp"
#include "kelvo/reasoners/predictive/tabular/tabicl_frames.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <set>

namespace kelvo::tabicl {

namespace {

// Scores stored predictions against validation labels, tries several context caps, and blends
// model runs over several windows of the labeled rows into one prediction. score() runs predict()
// first and then reads back the table it stored; tune() repeats that for each candidate and
// compares the metric dicts. predict_ensemble() checks its options, cuts the labeled rows into
// windows, runs the model once per window, weighs the results and stores the blend. Greedy
// weighting calls the same combining and scoring functions as trial runs, so a change to either
// also changes which weights are chosen. Record matching goes by the text of the ids throughout.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Stands for "no score": it is returned for a window that shares no id with validation, and it is
// the starting value of the searches for a maximum, so that a finite score beats it.
constexpr double kMinusInf = -std::numeric_limits<double>::infinity();

// A frame column's values as doubles; missing and unconvertible values are NaN.
std::vector<double> float_column(nb::handle series) {
	// Coercion turns text that is not a number into NaN instead of raising, and nan_mean() and
	// nan_sum() then pass over it.
	return doubles_of(pandas().attr("to_numeric")(series, "errors"_a = "coerce"));
}

// Divides by the number of values that are not NaN, so {1, NaN, 3} gives 2. With none left the
// result is NaN, not 0.
double nan_mean(const std::vector<double> &values) {
	double sum = 0.0;
	size_t n = 0;
	for (double v : values) {
		if (!std::isnan(v)) {
			sum += v;
			++n;
		}
	}
	return n ? sum / static_cast<double>(n) : kNaN;
}

// Unlike nan_mean(), this gives 0 when nothing is left to add, which the ss_tot > 0 test in
// score_regression() then catches.
double nan_sum(const std::vector<double> &values) {
	double sum = 0.0;
	for (double v : values) {
		if (!std::isnan(v)) {
			sum += v;
		}
	}
	return sum;
}

nb::object get_df(TabICL &self, nb::handle rel) {
	return predictive::model_relation_frame(self.model, rel);
}

nb::object as_text(nb::handle series) {
	// Ids are compared as text so that an integer 7 on one side joins with "7" on the other.
	return as_dtype(series, "str");
}

// The share of rows whose two values have equal text forms; NaN without rows.
double equal_share(nb::handle a, nb::handle b) {
	// Rows are paired by position over the length of the first column, so the second must be at
	// least as long. The callers pass two columns of one joined frame, which guarantees it.
	std::vector<std::string> left = text_column(as_text(a)), right = text_column(as_text(b));
	size_t same = 0;
	for (size_t i = 0; i < left.size(); ++i) {
		same += left[i] == right[i] ? 1 : 0;
	}
	return left.empty() ? kNaN : static_cast<double>(same) / static_cast<double>(left.size());
}

// Ranks from 1, ties at their average rank, NaN where the value is NaN.
std::vector<double> average_ranks(const std::vector<double> &values) {
	std::vector<size_t> order;
	for (size_t i = 0; i < values.size(); ++i) {
		// NaN must stay out of the order: it does not equal itself, so the tie loop below would
		// never move past it.
		if (!std::isnan(values[i])) {
			order.push_back(i);
		}
	}
	std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return values[a] < values[b]; });
	std::vector<double> ranks(values.size(), kNaN);
	for (size_t start = 0; start < order.size();) {
		size_t end = start;
		while (end < order.size() && values[order[end]] == values[order[start]]) {
			++end;
		}
		// The group covers ranks start + 1 to end, and their average is the midpoint. For {0.2,
		// 0.5, 0.5, 0.9} the tied pair has start 1 and end 3, so both get (1 + 1 + 3) / 2 = 2.5.
		const double rank = static_cast<double>(start + 1 + end) / 2.0;
		for (size_t k = start; k < end; ++k) {
			ranks[order[k]] = rank;
		}
		start = end;
	}
	return ranks;
}

nb::object py_optional(std::optional<double> v) {
	// An absent score becomes None, which tune() takes as a reason to skip the candidate.
	return v ? nb::object(nb::float_(*v)) : nb::none();
}

// Does nothing unless an eval_metric is set. Otherwise the score goes both onto the estimator and
// into the dict, where tune() looks for it under "eval_score".
void record_eval_metric(TabICL &self, nb::dict metrics, nb::handle y_true, nb::handle y_pred, nb::handle y_score) {
	if (!self.eval_metric) {
		return;
	}
	self.eval_score = predictive::compute_metric(*self.eval_metric, y_true, y_pred, y_score);
	metrics["eval_metric"] = py_text(*self.eval_metric);
	metrics["eval_score"] = py_optional(self.eval_score);
}

// Casts the actual labels to the dtype of the predictions before comparing texts. Actual values
// held as 1.0 against integer labels of 1 would differ as "1.0" and "1", but agree after the cast.
double accuracy(nb::handle actual, nb::handle joined) {
	nb::object labels = joined["predicted_labels"];
	try {
		return equal_share(as_dtype(actual, labels.attr("dtype")), labels);
	} catch (nb::python_error &e) {
		// A cast that fails with an ordinary error leads to the plain text comparison below;
		// anything else goes on to the caller.
		if (!is_ordinary(e)) {
			throw;
		}
	}
	return equal_share(actual, joined["predicted_label"]);
}

// One flag per text, set where it equals the positive class. The ranking in binary_auroc() is
// given booleans, the configured metric 0/1 integers.
nb::list marks(const std::vector<std::string> &texts, const std::string &positive, bool as_int) {
	nb::list out;
	for (const std::string &t : texts) {
		if (as_int) {
			out.append(nb::int_(t == positive ? 1 : 0));
		} else {
			out.append(nb::bool_(t == positive));
		}
	}
	return out;
}

void score_classification(TabICL &self, nb::dict metrics, nb::handle joined) {
	nb::object actual = joined["actual"];
	metrics["accuracy"] = accuracy(actual, joined);
	metrics["n"] = nb::len(joined);
	std::vector<std::string> actual_text = text_column(actual);
	std::vector<std::string> predicted_text = text_column(joined["predicted_label"]);
	// The classes are counted from the actual labels of the joined rows; the predicted labels have
	// no say in whether the binary branch is taken.
	std::set<std::string> classes(actual_text.begin(), actual_text.end());
	nb::object y_score = nb::none();
	if (classes.size() == 2) {
		// The set is sorted, so its last element is the greatest text: "yes" of {"no", "yes"}, "1"
		// of {"0", "1"}. The probs column is read as the probability of this class, so the choice
		// must agree with the one made when predictions are stored.
		const std::string &positive = *classes.rbegin();
		metrics["auroc"] = binary_auroc(marks(actual_text, positive, false), joined["probs"]);
		y_score = joined["probs"];
		record_eval_metric(self, metrics, marks(actual_text, positive, true), marks(predicted_text, positive, true),
		                   y_score);
		return;
	}
	// With any other number of classes the metric gets the label texts and no scores, and no
	// "auroc" entry is written, so tune() falls back to accuracy.
	record_eval_metric(self, metrics, names(actual_text), names(predicted_text), y_score);
}

void score_regression(TabICL &self, nb::dict metrics, nb::handle joined) {
	std::vector<double> actual = float_column(joined["actual"]), predicted = float_column(joined["predicted_value"]);
	std::vector<double> sq, ab, dev;
	double mean_actual = nan_mean(actual);
	for (size_t i = 0; i < actual.size(); ++i) {
		// A NaN on either side makes the error NaN, which leaves the row out of rmse and mae,
		// while n below still counts it.
		double e = predicted[i] - actual[i];
		sq.push_back(e * e);
		ab.push_back(std::fabs(e));
		dev.push_back((actual[i] - mean_actual) * (actual[i] - mean_actual));
	}
	double ss_res = nan_sum(sq), ss_tot = nan_sum(dev);
	metrics["rmse"] = std::sqrt(nan_mean(sq));
	metrics["mae"] = nan_mean(ab);
	// Equal actual values give ss_tot 0, and r2 is then NaN instead of a division by zero. For
	// actual {1, 3} and predicted {1, 2}, ss_res is 1 and ss_tot is 2, so r2 is 0.5.
	metrics["r2"] = ss_tot > 0.0 ? 1.0 - ss_res / ss_tot : kNaN;
	metrics["n"] = nb::len(joined);
	record_eval_metric(self, metrics, numpy_asarray(nb::cast(actual), "float64"),
	                   numpy_asarray(nb::cast(predicted), "float64"), nb::none());
}

// A per-window value: the class → weight map of a row, in insertion order.
struct OrderedWeights {
	// Maps a class to its position in keys and totals, which grow together and stay equally long.
	// Lookup follows Python equality, so keys must be hashable, and 1 and 1.0 share a slot.
	nb::dict index;
	std::vector<nb::object> keys;
	std::vector<double> totals;

	void add(nb::handle key, double w) {
		if (!index.contains(key)) {
			index[key] = nb::int_(keys.size());
			keys.push_back(nb::borrow(key));
			totals.push_back(w);
		} else {
			totals[nb::cast<size_t>(index[key])] += w;
		}
	}
	// The strict comparison keeps the first of equal totals, so the class added earliest wins a
	// tie: {0.4, 0.4, 0.2} gives position 0. Something must have been added before, since the
	// result indexes keys.
	size_t best() const {
		size_t b = 0;
		for (size_t i = 1; i < totals.size(); ++i) {
			if (totals[i] > totals[b]) {
				b = i;
			}
		}
		return b;
	}
};

// Turns pick counts into weights that sum to 1: {2, 1, 1} becomes {0.5, 0.25, 0.25}. At least one
// count must be above zero; the callers pass counts that hold one pick or more.
std::vector<double> normalised(const std::vector<long long> &counts) {
	double total = static_cast<double>(std::accumulate(counts.begin(), counts.end(), 0LL));
	std::vector<double> out;
	for (long long c : counts) {
		out.push_back(static_cast<double>(c) / total);
	}
	return out;
}

nb::object ensemble_validation_frame(TabICL &self) {
	nb::object val_df = get_df(self, self.val_rel);
	// Multi-label targets are encoded just as score() encodes them, so both paths compare labels
	// in the same form.
	return self.multi_label ? encode_target_column(val_df) : val_df;
}

} // namespace

// Uses the rank-sum form of the area: the share of (positive, negative) pairs in which the
// positive has the higher score, ties counting half. Flags and scores are paired by position.
double binary_auroc(nb::handle actual_bool, nb::handle scores) {
	std::vector<bool> pos;
	for (nb::handle v : list_of(numpy_asarray(actual_bool, "bool"))) {
		pos.push_back(nb::cast<bool>(v));
	}
	std::vector<double> s = float_column(new_series(scores, "object"));
	double n_pos = static_cast<double>(std::count(pos.begin(), pos.end(), true));
	double n_neg = static_cast<double>(pos.size()) - n_pos;
	// Without both classes there are no pairs to compare and the divisor below would be 0.
	if (n_pos == 0 || n_neg == 0) {
		return kNaN;
	}
	std::vector<double> r = average_ranks(s);
	double sum_pos = 0.0;
	for (size_t i = 0; i < pos.size(); ++i) {
		if (pos[i]) {
			sum_pos += r[i];
		}
	}
	// Subtracts the smallest rank sum the positives could have, then divides by the number of
	// pairs. Scores {0.1, 0.4, 0.35, 0.8} with the last two positive have ranks 1, 3, 2, 4, so the
	// result is (6 - 3) / 4 = 0.75.
	return (sum_pos - n_pos * (n_pos + 1) / 2.0) / (n_pos * n_neg);
}

nb::dict score(TabICL &self, nb::handle validation, std::optional<std::int64_t> context_rows) {
	// A relation given by the caller takes precedence over the estimator's own val_rel.
	nb::handle rel = validation.is_none() ? nb::handle(self.val_rel) : validation;
	if (rel.is_none()) {
		raise_error(PyExc_ValueError, "TabICL.score(): no validation relation given and no self.val_rel set.");
	}
	nb::object val_df = get_df(self, rel);
	if (nb::len(frame_columns(val_df)) < 2) {
		raise_error(PyExc_ValueError, "TabICL.score(): `validation` must select (id, target) columns.");
	}
	if (self.multi_label) {
		val_df = encode_target_column(val_df);
	}
	// Must come before the read below, which fetches the table this call fills. No domain is
	// passed, so the predictions are not narrowed to the validation rows here; the join does that.
	predict(self, nb::none(), context_rows);
	nb::object preds =
	    fetch_df(self.con(), "SELECT * FROM " + quote_identifier("vesk_tabicl_pred_" + self.tabicl_name) + ";");
	nb::object val = frame_copy(val_df);
	// Columns are renamed by position, so the relation may call them anything as long as the id
	// comes first and the target second.
	nb::setattr(val, "columns", names({"id", "actual"}));
	val["id"] = as_text(val["id"]);
	preds["id"] = as_text(preds["id"]);
	// Only ids present on both sides are scored, and "n" reports how many those were, not the size
	// of the validation relation.
	nb::object joined = merged_on(val, preds, nb::str("id"), "inner");
	nb::dict metrics;
	if (self.classification()) {
		score_classification(self, metrics, joined);
	} else {
		score_regression(self, metrics, joined);
	}
	return metrics;
}

nb::dict tune(TabICL &self, nb::handle candidates) {
	if (self.val_rel.is_none()) {
		raise_error(PyExc_ValueError, "TabICL.tune(): self.val_rel must be set to score candidates against.");
	}
	nb::list chosen;
	if (!candidates.is_none() && nb::len(candidates) > 0) {
		for (nb::handle c : candidates) {
			chosen.append(c);
		}
	} else {
		// These defaults also apply when the caller passes an empty collection.
		for (int c : {1000, 5000, 10000}) {
			chosen.append(c);
		}
	}
	// The configured metric decides when there is one, along with its own direction. Otherwise
	// classification maximises auroc and regression minimises rmse.
	std::string key = self.eval_metric ? "eval_score" : (self.classification() ? "auroc" : "rmse");
	bool larger = self.eval_metric ? predictive::metric_higher_is_better(*self.eval_metric) : self.classification();
	nb::dict results;
	for (nb::handle c : chosen) {
		// Results are keyed by candidate, so a repeated value is scored again but keeps a single
		// entry.
		results[c] = score(self, nb::none(), context_rows_option(c, "TabICL.tune(): "));
	}
	nb::object best = nb::none();
	double best_value = 0.0;
	for (auto [candidate, metrics] : results) {
		nb::dict m = nb::borrow<nb::dict>(metrics);
		// Accuracy stands in only where the key is absent, as auroc is with three classes. An
		// "eval_score" entry that exists but is None does not fall back, and the candidate is
		// skipped.
		nb::object value = m.contains(py_text(key)) ? nb::borrow(m[py_text(key)])
		                   : m.contains("accuracy") ? nb::borrow(m["accuracy"])
		                                            : nb::none();
		if (value.is_none()) {
			continue;
		}
		double v = nb::cast<double>(nb::float_(value));
		// The dict keeps insertion order and the comparison is strict, so the earliest of equal
		// candidates stays. With rmse 0.9, 0.7 and 0.7 for 1000, 5000 and 10000, the answer is
		// 5000.
		if (best.is_none() || (larger ? v > best_value : v < best_value)) {
			best = nb::borrow(candidate);
			best_value = v;
		}
	}
	if (best.is_none()) {
		raise_error(PyExc_RuntimeError, "TabICL.tune(): no candidate produced a usable score.");
	}
	nb::dict out;
	out["best_context_rows"] = best;
	out["results"] = results;
	return out;
}

nb::list make_coverage_windows(TabICL &self, nb::handle train_df, long long members, const std::string &mode,
                               std::optional<std::int64_t> context_rows) {
	long long n = static_cast<long long>(nb::len(train_df));
	if (n == 0) {
		raise_error(PyExc_ValueError, "predict_ensemble(): no labeled training rows to sample windows from.");
	}
	nb::list windows;
	if (mode == "independent") {
		// A cap sets the window size, limited to the rows there are. Without one each window gets
		// an equal share, at least one row: 10 rows and 3 members give 3, and 2 rows and 3 members
		// give 1.
		long long size = context_rows ? std::min<long long>(*context_rows, n) : std::max(1LL, n / members);
		for (long long i = 0; i < members; ++i) {
			// Each member has its own seed, so the windows differ yet repeat from call to call. A
			// row appears at most once within a window but may turn up in several.
			windows.append(
			    train_df.attr("sample")("n"_a = size, "random_state"_a = self.seed + i, "replace"_a = false));
		}
		return windows;
	}
	// One shuffle for all members, then consecutive slices of it: this is what keeps the windows
	// from sharing rows.
	nb::object shuffled = renumbered(train_df.attr("sample")("frac"_a = 1.0, "random_state"_a = self.seed));
	long long base = n / members, remainder = n % members, at = 0;
	for (long long i = 0; i < members; ++i) {
		// The first `remainder` windows take one extra row. Ten rows for 3 members give sizes 4, 3
		// and 3, starting at 0, 4 and 7.
		long long size = base + (i < remainder ? 1 : 0);
		long long take = context_rows ? std::min<long long>(size, *context_rows) : size;
		windows.append(shuffled.attr("iloc")[nb::slice(nb::int_(at), nb::int_(at + take), nb::none())]);
		// Advances by the full share even when the cap shortened the slice. With a cap of 2 in the
		// example above the slices are 0-1, 4-5 and 7-8, and the rows between go unused.
		at += size;
	}
	return windows;
}

nb::object combine_window_results(nb::handle result_dfs, const std::vector<double> &weights, const std::string &pk_col,
                                  const std::string &task_type) {
	nb::object key = py_text(pk_col);
	nb::object aligned;
	size_t m = nb::len(result_dfs);
	for (size_t i = 0; i < m; ++i) {
		nb::object frame = result_dfs[i];
		nb::dict renames;
		for (nb::handle column : frame_columns(frame)) {
			if (!column.equal(key)) {
				// The window number keeps equal column names apart after the merge (yhat__0,
				// yhat__1). The key keeps its name because the merge needs it.
				renames[column] = py_text(text_of(column) + "__" + std::to_string(i));
			}
		}
		frame = columns_renamed(frame, renames);
		// Inner merges leave only the keys that every window predicted.
		aligned = i == 0 ? frame : merged_on(aligned, frame, key, "inner");
	}
	auto values = [&](const std::string &name) -> std::vector<nb::object> {
		std::vector<nb::object> out;
		if (contains(frame_columns(aligned), py_text(name))) {
			for (nb::handle v : list_of(aligned[py_text(name)])) {
				out.push_back(nb::borrow(v));
			}
		}
		return out;
	};
	std::vector<nb::object> keys = values(pk_col);
	nb::list pks, yhats, scores, probas;
	bool classification = task_type == "classification";
	std::vector<std::vector<nb::object>> labels;
	std::vector<ClassMaps> maps;
	for (size_t i = 0; i < m; ++i) {
		std::string suffix = "__" + std::to_string(i);
		labels.push_back(values("yhat" + suffix));
		if (classification) {
			// Decoded once per window and then read by row: the classes of row r lie between
			// offsets[r] and offsets[r + 1].
			maps.push_back(class_maps(aligned, "proba" + suffix));
		}
	}
	for (size_t r = 0; r < keys.size(); ++r) {
		pks.append(keys[r]);
		if (!classification) {
			double sum = 0.0;
			for (size_t i = 0; i < m; ++i) {
				nb::object v = labels[i][r];
				// A missing value in one window makes the whole sum NaN instead of quietly
				// counting as 0. With weights 0.5 and 0.5, values 10 and 14 give 12.
				sum += weights[i] * (v.is_none() ? kNaN : nb::cast<double>(nb::float_(v)));
			}
			yhats.append(sum);
			scores.append(nb::none());
			continue;
		}
		OrderedWeights combined;
		for (size_t i = 0; i < m; ++i) {
			const ClassMaps &w = maps[i];
			if (r < w.rows() && w.present[r]) {
				for (size_t e = w.offsets[r]; e < w.offsets[r + 1]; ++e) {
					// Adds up weight times probability per class. With weights of 0.5, {a: 0.6, b:
					// 0.4} and {a: 0.2, b: 0.8} give a 0.4 and b 0.6, so the label is b with score
					// 0.6.
					combined.add(w.classes[w.cls[e]], weights[i] * w.value[e]);
				}
			}
		}
		nb::dict proba;
		if (!combined.keys.empty()) {
			for (size_t k = 0; k < combined.keys.size(); ++k) {
				proba[combined.keys[k]] = combined.totals[k];
			}
		} else {
			// No window has probabilities for this row, so the labels vote with their window's
			// weight and proba stays empty. Labels a, b, b with weights 0.4, 0.35 and 0.25 elect b
			// with 0.6.
			for (size_t i = 0; i < m; ++i) {
				combined.add(labels[i][r], weights[i]);
			}
		}
		size_t b = combined.best();
		yhats.append(combined.keys[b]);
		scores.append(combined.totals[b]);
		probas.append(proba);
	}
	nb::dict columns;
	columns[key] = pks;
	columns["yhat"] = yhats;
	columns["yhat_score"] = scores;
	nb::list order = names({pk_col, "yhat", "yhat_score"});
	if (classification) {
		columns["proba"] = probas;
		order.append("proba");
	}
	return new_frame(columns, order);
}

// Returns a number where higher is better for both task types, so the callers can maximise without
// asking which one applies.
double score_window_on_validation(const TabICL &self, nb::handle result_df, nb::handle val_df,
                                  const std::string &pk_col) {
	nb::object val = frame_copy(val_df);
	nb::setattr(val, "columns", names({"id", "actual"}));
	val["id"] = as_text(val["id"]);
	nb::object result = frame_copy(result_df);
	result[py_text(pk_col)] = as_text(result[py_text(pk_col)]);
	nb::object joined = merged_by(val, result, nb::str("id"), py_text(pk_col), "inner");
	if (nb::len(joined) == 0) {
		return kMinusInf;
	}
	if (self.classification()) {
		return equal_share(joined["actual"], joined["yhat"]);
	}
	std::vector<double> actual = float_column(joined["actual"]), predicted = float_column(joined["yhat"]);
	std::vector<double> sq;
	for (size_t i = 0; i < actual.size(); ++i) {
		sq.push_back((predicted[i] - actual[i]) * (predicted[i] - actual[i]));
	}
	// The error is negated to fit that direction: errors of 3 and 4 give an rmse of about 3.54 and
	// a score of -3.54.
	return -std::sqrt(nan_mean(sq));
}

std::vector<double> determine_ensemble_weights(const TabICL &self, nb::handle result_dfs, const std::string &combiner,
                                               nb::handle val_df, const std::string &pk_col) {
	size_t m = nb::len(result_dfs);
	if (combiner == "mean") {
		// Equal weights need no scoring, so this path does not touch val_df, which
		// predict_ensemble() passes as None here.
		return std::vector<double>(m, 1.0 / static_cast<double>(m));
	}
	std::vector<double> scores;
	for (nb::handle frame : result_dfs) {
		double s = score_window_on_validation(self, frame, val_df, pk_col);
		// Stops before a non-finite score can spoil the weights. NaN, as from a regression join
		// without a single numeric pair, is refused along with -inf.
		if (!std::isfinite(s)) {
			raise_error(
			    PyExc_ValueError,
			    "predict_ensemble(): a coverage window scored -inf against validation (no validation rows "
			    "overlapped its predictions) -- check that val_rel's ids match the root concept's primary key.");
		}
		scores.push_back(s);
	}
	if (combiner == "val_performance_weighting") {
		double floor = *std::min_element(scores.begin(), scores.end()), total = 0.0;
		std::vector<double> shifted;
		for (double s : scores) {
			// Scores can be negative, so they are measured from the lowest one. The small constant
			// keeps the weakest window above zero and makes the total positive when all scores are
			// equal, which then yields equal weights.
			shifted.push_back(s - floor + 1e-06);
			total += shifted.back();
		}
		for (double &s : shifted) {
			s /= total;
		}
		return shifted;
	}
	return ensemble_selection_weights(self, result_dfs, val_df, pk_col);
}

// Greedy selection with repetition: each round adds the one window that helps the blend most, and
// a window may be picked again. The final weights are the pick counts divided by their sum.
std::vector<double> ensemble_selection_weights(const TabICL &self, nb::handle result_dfs, nb::handle val_df,
                                               const std::string &pk_col) {
	std::vector<std::string> id_list = text_column(column_at(val_df, 0));
	std::set<std::string> ids(id_list.begin(), id_list.end());
	nb::list cut;
	for (nb::handle frame : result_dfs) {
		nb::list keep;
		for (const std::string &k : text_column(frame[py_text(pk_col)])) {
			// Rows outside validation are dropped up front, because every trial below merges all
			// the frames again. The scores do not change, since scoring joins on the same ids.
			keep.append(nb::bool_(ids.count(k) > 0));
		}
		cut.append(rows_where(frame, numpy_asarray(keep, "bool")));
	}
	size_t m = nb::len(cut);
	// Twice the number of windows up to 10, but never fewer rounds than windows: 3 windows get 6
	// rounds, 8 get 10, 12 get 12.
	size_t rounds = std::max(m, std::min<size_t>(2 * m, 10));
	std::vector<long long> counts(m, 0), best_counts;
	double best = kMinusInf;
	for (size_t round = 0; round < rounds; ++round) {
		std::optional<size_t> candidate;
		double candidate_score = kMinusInf;
		for (size_t i = 0; i < m; ++i) {
			std::vector<long long> trial = counts;
			trial[i] += 1;
			double s = score_window_on_validation(
			    self, combine_window_results(cut, normalised(trial), pk_col, self.task_type), val_df, pk_col);
			// Equal scores go to the lowest window index, and a NaN score fails the comparison, so
			// such a mixture is not picked.
			if (s > candidate_score) {
				candidate = i;
				candidate_score = s;
			}
		}
		if (!candidate) {
			// No mixture scores at all: later rounds could not either.
			break;
		}
		counts[*candidate] += 1;
		// A round always adds its best pick even if the blend gets worse, so the counts of the
		// best round so far are kept apart. A later round that only equals it does not replace it.
		if (candidate_score > best) {
			best = candidate_score;
			best_counts = counts;
		}
	}
	if (best_counts.empty()) {
		// Reached when no mixture scored at all; equal weights then replace an empty set of
		// counts.
		return std::vector<double>(m, 1.0 / static_cast<double>(m));
	}
	return normalised(best_counts);
}

nb::object predict_ensemble(TabICL &self, nb::handle domain, nb::handle context_rows, long long members,
                            const std::string &mode, const std::string &combiner) {
	auto one_of = [](const std::string &value, auto &choices) {
		return std::find(std::begin(choices), std::end(choices), value) != std::end(choices);
	};
	if (!one_of(mode, kCoverageModes)) {
		raise_error(PyExc_ValueError, "coverage_mode must be one of " +
		                                  repr_text(names({std::begin(kCoverageModes), std::end(kCoverageModes)})) +
		                                  ", got " + repr_text(py_text(mode)));
	}
	if (!one_of(combiner, kCombiners)) {
		raise_error(PyExc_ValueError, "combiner must be one of " +
		                                  repr_text(names({std::begin(kCombiners), std::end(kCombiners)})) + ", got " +
		                                  repr_text(py_text(combiner)));
	}
	// Checked before any window is run, since the missing relation would otherwise surface only
	// after all the model calls.
	if (combiner != "mean" && self.val_rel.is_none()) {
		raise_error(PyExc_ValueError, "predict_ensemble(combiner=" + repr_text(py_text(combiner)) +
		                                  ") requires self.val_rel to score windows against.");
	}
	if (members < 1) {
		raise_error(PyExc_ValueError, "coverage_members must be >= 1, got " + std::to_string(members));
	}
	std::optional<std::int64_t> cap = context_rows_option(context_rows, "predict_ensemble(): ");
	check_prediction_targets(self, "TabICL.predict_ensemble()");
	PredictInputs in = resolve_predict_inputs(self);
	long long n = static_cast<long long>(nb::len(in.train_df));
	// With more members than rows some disjoint windows would be empty: 3 rows for 5 members give
	// sizes 1, 1, 1, 0 and 0.
	if (mode == "disjoint" && members > n) {
		raise_error(PyExc_ValueError, "coverage_members (" + std::to_string(members) +
		                                  ") must be <= the number of labeled training rows (" + std::to_string(n) +
		                                  ") for coverage_mode='disjoint'.");
	}
	nb::list windows = make_coverage_windows(self, in.train_df, members, mode, cap);
	nb::list results;
	std::string pk_col;
	for (size_t i = 0; i < nb::len(windows); ++i) {
		// Each window gets its own view name, so building one does not replace the view of
		// another.
		std::string view = "vesk_tabicl_data_" + self.tabicl_name + "_w" + std::to_string(i);
		DataView dv = build_data_view(self, in.root, in.target_col, windows[i], view);
		pk_col = dv.pk_col;
		results.append(run_tabfm(self, view, dv.pk_col, in.target_col, dv.feature_cols, cap));
	}
	nb::object val_df = combiner == "mean" ? nb::none() : ensemble_validation_frame(self);
	std::vector<double> weights = determine_ensemble_weights(self, results, combiner, val_df, pk_col);
	nb::object combined = combine_window_results(results, weights, pk_col, self.task_type);
	// The domain filter comes after weighting and combining, so the weights are judged on
	// validation rows that may lie outside the domain.
	if (!domain.is_none()) {
		combined = keep_domain(self, combined, pk_col, domain);
	}
	std::optional<std::string> positive;
	if (self.classification()) {
		// Taken from all labeled rows, because a single window may lack one of the classes.
		positive = positive_class(in.train_df);
	}
	return materialize_predictions(self, in.root, pk_col, combined, positive, label_type_of(self, in));
}

// Besides score(), tune() and predict_ensemble(), the inner steps are exposed under names with a
// leading underscore. Several lambdas exist only to turn the Python context_rows value into an
// optional, passing a prefix that names the calling method.
void bind_tabicl_ensemble(nb::module_ &m, nb::class_<TabICL> &cls) {
	m.def("_binary_auroc", &binary_auroc, "actual_bool"_a, "scores"_a,
	      "The area under the ROC curve by average ranks; NaN without both classes.");
	m.def(
	    "_combine_window_results",
	    [](nb::handle result_dfs, const std::vector<double> &weights, const std::string &pk_col,
		   const std::string &task_type) { return combine_window_results(result_dfs, weights, pk_col, task_type); },
	    "result_dfs"_a, "weights"_a, "pk_col"_a, "task_type"_a);
	cls.def(
	       "score",
	       [](TabICL &self, nb::handle validation, nb::handle context_rows) {
		       return score(self, validation, context_rows_option(context_rows, "TabICL.score(): "));
	       },
	       "validation"_a.none() = nb::none(), "context_rows"_a.none() = nb::none(),
	       "Predict, then measure the stored predictions against `validation` (else val_rel): accuracy and n, "
	       "auroc for two classes; rmse, mae, r2 and n for regression.")
	    .def(
	        "_record_eval_metric",
	        [](TabICL &self, nb::dict metrics, nb::handle y_true, nb::handle y_pred, nb::handle y_score) {
		        record_eval_metric(self, metrics, y_true, y_pred, y_score);
	        },
	        "metrics"_a, "y_true"_a, "y_pred"_a.none(), "y_score"_a.none() = nb::none())
	    .def("tune", &tune, "context_rows_candidates"_a.none() = nb::none(),
		     "Score each context_rows candidate against val_rel and pick the best (the earliest among equals).")
	    .def(
	        "predict_ensemble",
	        [](TabICL &self, nb::handle domain, nb::handle context_rows, long long members, const std::string &mode,
			   const std::string &combiner) {
		        return predict_ensemble(self, domain, context_rows, members, mode, combiner);
	        },
	        "domain"_a.none() = nb::none(), "context_rows"_a.none() = nb::none(), "coverage_members"_a = 3,
	        "coverage_mode"_a = "independent", "combiner"_a = "mean",
	        "One model call per coverage window of the labeled rows, combined by weights (equal, by validation "
	        "score, or by greedy selection), stored as predict() stores its predictions.")
	    .def(
	        "_make_coverage_windows",
	        [](TabICL &self, nb::handle train_df, long long members, const std::string &mode, nb::handle context_rows) {
		        return make_coverage_windows(self, train_df, members, mode,
				                             context_rows_option(context_rows, "predict_ensemble(): "));
	        },
	        "train_df"_a, "coverage_members"_a, "coverage_mode"_a, "context_rows"_a.none())
	    .def(
	        "_score_window_on_validation",
	        [](TabICL &self, nb::handle result_df, nb::handle val_df, const std::string &pk_col) {
		        return score_window_on_validation(self, result_df, val_df, pk_col);
	        },
	        "result_df"_a, "val_df"_a, "pk_col"_a)
	    .def(
	        "_determine_ensemble_weights",
	        [](TabICL &self, nb::handle result_dfs, const std::string &combiner, nb::handle val_df,
			   const std::string &pk_col) {
		        return determine_ensemble_weights(self, result_dfs, combiner, val_df, pk_col);
	        },
	        "result_dfs"_a, "combiner"_a, "val_df"_a.none(), "pk_col"_a)
	    .def(
	        "_ensemble_selection_weights",
	        [](TabICL &self, nb::handle result_dfs, nb::handle val_df, const std::string &pk_col) {
		        return ensemble_selection_weights(self, result_dfs, val_df, pk_col);
	        },
	        "result_dfs"_a, "val_df"_a, "pk_col"_a);
}

} // namespace kelvo::tabicl
