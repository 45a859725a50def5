// Validation metrics. Labels and values stay numpy's: comparisons, unique classes and means are
// the array library's own, so a split scores as the same arrays would anywhere else.
#include "kelvo/predictive/metrics.hpp"

#include "kelvo/core/errors.hpp"
#include "kelvo/core/interp.hpp"
#include "kelvo/core/submodules.hpp"
#include "kelvo/predictive/register.hpp"

#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>
#include <string_view>
#include <tuple>
#include <vector>

namespace kelvo::predictive {

namespace {

// Scores validation predictions and exposes the scoring to Python. One static table gives each
// metric its kind and direction, and the name checks and listings read it. A score starts in
// compute_metric, which turns away empty truth and absent inputs, then hands over to the ROC AUC,
// classification or regression routine. The classification routines compare through equal_mask,
// whose flags count and prf tally. An empty optional means the metric has no value on the split;
// as_py makes it None and format_line words it. compute_metric does not align labels itself, so
// callers who need shared integer classes run align_classification_labels first.
struct MetricRow {
	std::string_view name;
	std::string_view kind;
	bool larger_is_better;
};

// A new row is listed and validated at once, but its formula must also be added to the routine for
// its kind: there an unmatched classification name falls through to F1 and an unmatched regression
// name to R2.
constexpr MetricRow kMetrics[] = {
    {"accuracy", "classification", true}, {"roc_auc", "classification", true},   {"macro_f1", "classification", true},
    {"f1", "classification", true},       {"precision", "classification", true}, {"recall", "classification", true},
    {"rmse", "regression", false},        {"mse", "regression", false},          {"mae", "regression", false},
    {"r2", "regression", true},
};

// Exact, case-sensitive match, null when there is none. The pointer goes into the static table, so
// it stays valid for the whole run and nobody frees it.
const MetricRow *metric_row(std::string_view name) {
	for (const MetricRow &row : kMetrics) {
		if (row.name == name) {
			return &row;
		}
	}
	return nullptr;
}

std::vector<std::string> supported_metrics(nb::handle task_type) {
	std::string kind = task_kind(task_type);
	std::vector<std::string> names;
	for (const MetricRow &row : kMetrics) {
		if (row.kind == kind) {
			names.emplace_back(row.name);
		}
	}
	std::sort(names.begin(), names.end());
	return names;
}

// Used for the error texts of validate_eval_metric; a regression task gives "mae, mse, r2, rmse".
std::string joined_metrics(nb::handle task_type) {
	std::string out;
	for (const std::string &name : supported_metrics(task_type)) {
		out += (out.empty() ? "" : ", ") + name;
	}
	return out;
}

bool higher_is_better(nb::handle name) {
	// Hashing first makes an unhashable name, such as a list, fail with TypeError as a dict lookup
	// would, before the key error that other unknown names get.
	nb::hash(name);
	const MetricRow *row = PyUnicode_Check(name.ptr()) ? metric_row(nb::cast<std::string>(name)) : nullptr;
	if (!row) {
		raise_key_error(name);
	}
	return row->larger_is_better;
}

nb::module_ numpy() {
	return nb::module_::import_("numpy");
}

// The items of a label sequence, in order.
std::vector<nb::object> items_of(nb::handle values) {
	std::vector<nb::object> items;
	for (nb::handle v : nb::iter(values)) {
		items.push_back(nb::borrow(v));
	}
	return items;
}

// Each value as the host's float, or none when one of them does not convert (or the argument
// cannot be iterated): then the side is categorical.
std::optional<std::vector<nb::object>> as_floats(nb::handle values) {
	nb::object iterator = nb::steal(PyObject_GetIter(values.ptr()));
	if (!iterator.is_valid()) {
		// Constructing python_error takes the pending exception out of the interpreter, so
		// returning nullopt leaves no error set behind it. Only the expected conversion errors are
		// absorbed; anything else is passed on.
		nb::python_error error;
		if (!error.matches(PyExc_TypeError)) {
			throw error;
		}
		return std::nullopt;
	}
	std::vector<nb::object> floats;
	while (nb::object item = nb::steal(PyIter_Next(iterator.ptr()))) {
		nb::object f = nb::steal(PyNumber_Float(item.ptr()));
		if (!f.is_valid()) {
			nb::python_error error;
			if (!error.matches(PyExc_TypeError) && !error.matches(PyExc_ValueError)) {
				throw error;
			}
			return std::nullopt;
		}
		floats.push_back(std::move(f));
	}
	// PyIter_Next returns null both at the end and on failure, so the error state has to be asked
	// before the floats are taken as complete.
	if (PyErr_Occurred()) {
		throw nb::python_error();
	}
	return floats;
}

// The nearest integer, halves to even; NaN and infinities fail as the host's int() does.
nb::list classes_of(const std::vector<nb::object> &floats) {
	// The builtin round returns an int for a float: 2.5 gives 2, 3.5 gives 4.
	nb::object round = nb::module_::import_("builtins").attr("round");
	nb::list out;
	for (const nb::object &f : floats) {
		out.append(round(f));
	}
	return out;
}

// Numbers the distinct texts from 0 in sorted order, so row order and repeats do not matter:
// "dog", "cat", "dog" gives cat 0 and dog 1.
std::map<std::string, long> numbering(std::vector<std::string> texts) {
	std::sort(texts.begin(), texts.end());
	texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
	std::map<std::string, long> out;
	for (const std::string &t : texts) {
		out.emplace(t, static_cast<long>(out.size()));
	}
	return out;
}

std::vector<std::string> texts_of(const std::vector<nb::object> &items) {
	std::vector<std::string> out;
	for (const nb::object &v : items) {
		out.push_back(text_of(v));
	}
	return out;
}

// Each text must already be in the map, since at() throws otherwise; the callers build the map
// from a list that includes these texts.
nb::list encoded(const std::vector<std::string> &texts, const std::map<std::string, long> &numbers) {
	nb::list out;
	for (const std::string &t : texts) {
		out.append(numbers.at(t));
	}
	return out;
}

using Doubles = nb::ndarray<const double, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using Flags = nb::ndarray<const bool, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

// Elementwise `a == b` by the array library's own comparison, flattened into the flags the loops
// read; one flag stands for every row, as the arrays broadcast it.
struct Mask {
	// Owns the memory that data points into. It has to travel with the pointer, because the
	// ndarray view used to obtain it ends with equal_mask.
	nb::object array;
	const bool *data = nullptr;
	std::size_t size = 0;

	bool operator[](std::size_t i) const {
		return data[size == 1 ? 0 : i];
	}
};

Mask equal_mask(nb::handle a, nb::handle b) {
	// The comparison may yield an array or a single bool. ascontiguousarray makes either at least
	// one-dimensional, and ravel flattens it, so a lone bool becomes a mask of size 1.
	nb::object eq = nb::steal(PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ));
	if (!eq.is_valid()) {
		throw nb::python_error();
	}
	nb::module_ np = numpy();
	nb::object flat = np.attr("ascontiguousarray")(eq, "dtype"_a = np.attr("bool_")).attr("ravel")();
	auto flags = nb::cast<Flags>(flat);
	return {flat, flags.data(), flags.shape(0)};
}

// Counts the stored flags only; a mask of size 1 counts as at most 1, however many rows it is
// later spread over.
double count(const Mask &mask) {
	std::size_t n = 0;
	for (std::size_t i = 0; i < mask.size; ++i) {
		n += mask.data[i];
	}
	return static_cast<double>(n);
}

// The rows two masks pair up over.
std::size_t paired(const Mask &a, const Mask &b) {
	if (a.size == b.size || b.size == 1) {
		return a.size;
	}
	if (a.size == 1) {
		return b.size;
	}
	raise_error(PyExc_ValueError, "labels and predictions differ in length: " + std::to_string(a.size) + " and " +
	                                  std::to_string(b.size));
}

// A zero denominator means there was nothing to measure, such as no predicted positives, and
// scores 0 rather than NaN.
double ratio(double num, double den) {
	return den > 0 ? num / den : 0.0;
}

// One class against the rest: rows equal to positive are positives, all others negatives. With
// truth 1,0,1,0, predictions 1,1,0,0 and positive 1, tp, fp and fn are each 1, so all three
// results are 0.5.
std::tuple<double, double, double> prf(nb::handle y_true, nb::handle y_pred, nb::handle positive) {
	Mask pred_pos = equal_mask(y_pred, positive), true_pos = equal_mask(y_true, positive);
	double tp = 0, fp = 0, fn = 0;
	for (std::size_t i = 0, n = paired(pred_pos, true_pos); i < n; ++i) {
		bool p = pred_pos[i], t = true_pos[i];
		tp += p && t;
		fp += p && !t;
		fn += !p && t;
	}
	double precision = ratio(tp, tp + fp), recall = ratio(tp, tp + fn);
	double f1 = precision + recall > 0 ? 2 * precision * recall / (precision + recall) : 0.0;
	return {precision, recall, f1};
}

// The rank-sum identity with tied scores sharing the mean of their ranks.
std::optional<double> binary_roc_auc(nb::handle y_true, nb::handle scores) {
	nb::module_ np = numpy();
	nb::object truth = np.attr("asarray")(y_true);
	nb::object score_array = np.attr("ascontiguousarray")(scores, "dtype"_a = np.attr("float64")).attr("ravel")();
	// unique returns sorted values, so index 1 below is the larger label and serves as the
	// positive class. Fewer or more than two labels leave the score undefined.
	nb::object labels = np.attr("unique")(truth);
	if (nb::len(labels) != 2) {
		return std::nullopt;
	}
	Mask pos = equal_mask(truth, labels[nb::int_(1)]);
	double n_pos = count(pos), n_neg = count(equal_mask(truth, labels[nb::int_(0)]));
	// A label that does not equal itself, such as NaN, can be listed by unique and still match no
	// row; without this the final division would be by zero.
	if (n_pos == 0 || n_neg == 0) {
		return std::nullopt;
	}
	auto s = nb::cast<Doubles>(score_array);
	std::size_t n = s.shape(0);
	// Must come before the ranking, which reads pos.data directly by score index and so has no
	// broadcasting of a single flag.
	if (pos.size != n) {
		raise_error(PyExc_ValueError, "roc_auc needs one score per label: " + std::to_string(n) + " scores for " +
		                                  std::to_string(pos.size) + " labels");
	}
	const double *sc = s.data();
	std::vector<std::size_t> order(n);
	std::iota(order.begin(), order.end(), 0);
	// NaN sorts after every number, as the array library's sort puts it.
	std::stable_sort(order.begin(), order.end(), [sc](std::size_t a, std::size_t b) {
		// NaN needs its own rule: a plain less-than would make it equivalent to every number and
		// break the strict weak ordering that the sort requires.
		return !std::isnan(sc[a]) && (std::isnan(sc[b]) || sc[a] < sc[b]);
	});
	std::vector<double> ranks(n);
	for (std::size_t k = 0; k < n; ++k) {
		ranks[order[k]] = static_cast<double>(k + 1);
	}
	for (std::size_t i = 0; i < n;) {
		std::size_t j = i;
		// Compares neighbours in sorted order. NaN scores are not equal to each other, so they
		// keep separate ranks in their original row order.
		while (j + 1 < n && sc[order[j + 1]] == sc[order[i]]) {
			++j;
		}
		if (j > i) {
			// i and j are zero-based positions and ranks are one-based, hence the added 1: a tie
			// at positions 1 and 2 shares rank (1 + 2) / 2 + 1 = 2.5.
			double mean = (static_cast<double>(i) + static_cast<double>(j)) / 2.0 + 1.0;
			for (std::size_t k = i; k <= j; ++k) {
				ranks[order[k]] = mean;
			}
		}
		i = j + 1;
	}
	double rank_sum = 0;
	for (std::size_t k = 0; k < n; ++k) {
		if (pos.data[k]) {
			rank_sum += ranks[k];
		}
	}
	// Subtracts the smallest rank sum the positives could have, then divides by the number of
	// positive-negative pairs. Labels 0,0,1,1 with scores 0.1,0.4,0.35,0.8 give the positives
	// ranks 2 and 4: (6 - 3) / 4 = 0.75.
	return (rank_sum - n_pos * (n_pos + 1) / 2.0) / (n_pos * n_neg);
}

std::optional<double> classification_metric(const std::string &name, nb::handle truth, nb::handle y_pred) {
	nb::module_ np = numpy();
	nb::object pred = np.attr("asarray")(y_pred);
	if (name == "accuracy") {
		Mask same = equal_mask(truth, pred);
		return same.size ? count(same) / static_cast<double>(same.size) : std::nan("");
	}
	// Classes come from both sides, so one that appears only in the predictions enters the macro
	// mean with F1 0. Truth 0,0 against predictions 0,2 gives (0.667 + 0) / 2 = 0.333.
	nb::object classes = np.attr("unique")(np.attr("concatenate")(nb::make_tuple(truth, pred)));
	if (name == "macro_f1") {
		double sum = 0;
		std::size_t n = nb::len(classes);
		for (nb::handle c : classes) {
			sum += std::get<2>(prf(truth, pred, c));
		}
		return n ? sum / static_cast<double>(n) : std::nan("");
	}
	// The largest class found on either side is the positive one. With classes 0 and 1 that is 1;
	// with 0, 1 and 2 it is 2 against the rest.
	auto [precision, recall, f1] = prf(truth, pred, classes.attr("max")());
	return name == "precision" ? precision : name == "recall" ? recall : f1;
}

// A side as float64, by the array library's own conversion; one dimension, as the loops read it.
nb::object float_array(nb::handle values) {
	nb::module_ np = numpy();
	return np.attr("ascontiguousarray")(values, "dtype"_a = np.attr("float64"));
}

// compute_metric has already turned away empty truth, so the divisions by the row count have a
// nonzero divisor.
std::optional<double> regression_metric(const std::string &name, nb::handle y_true, nb::handle y_pred) {
	nb::object truth_array = float_array(y_true), pred_array = float_array(y_pred);
	auto truth = nb::cast<Doubles>(truth_array);
	auto pred = nb::cast<Doubles>(pred_array);
	std::size_t n = truth.shape(0), m = pred.shape(0);
	// One prediction stands for every row, as the arrays broadcast it.
	if (m != n && m != 1) {
		raise_error(PyExc_ValueError, "a regression metric needs one prediction per label: " + std::to_string(m) +
		                                  " predictions for " + std::to_string(n) + " labels");
	}
	const double *t = truth.data(), *p = pred.data();
	double sse = 0, sae = 0, sum = 0;
	for (std::size_t i = 0; i < n; ++i) {
		double error = t[i] - p[m == 1 ? 0 : i];
		sse += error * error;
		sae += std::fabs(error);
		sum += t[i];
	}
	double rows = static_cast<double>(n);
	if (name == "mse" || name == "rmse") {
		return name == "mse" ? sse / rows : std::sqrt(sse / rows);
	}
	if (name == "mae") {
		return sae / rows;
	}
	// R2 needs a second pass because the mean is known only after the first. Truth 1,2,3 against
	// 1,2,4 has squared error 1 and spread 2, giving 0.5.
	double mean = sum / rows, denominator = 0;
	for (std::size_t i = 0; i < n; ++i) {
		denominator += (t[i] - mean) * (t[i] - mean);
	}
	// Constant truth has no spread to explain, so R2 has no value.
	if (denominator == 0.0) {
		return std::nullopt;
	}
	return 1.0 - sse / denominator;
}

nb::object as_py(std::optional<double> value) {
	return value ? nb::object(nb::float_(*value)) : nb::none();
}

// Formatting goes through the value's own format protocol, so 0.75 for rmse reads "rmse:
// 0.750000".
std::string format_line(nb::handle name, nb::handle value) {
	if (value.is_none()) {
		return text_of(name) + ": not computable on this validation split";
	}
	return text_of(name) + ": " + text_of(nb::steal(PyObject_Format(value.ptr(), nb::str(".6f").ptr())));
}

} // namespace

bool metric_higher_is_better(const std::string &name) {
	return higher_is_better(nb::str(name.data(), name.size()));
}

// A case-sensitive substring test: "regression" anywhere in the text selects regression, and
// everything else, None included, is classification.
std::string task_kind(nb::handle task_type) {
	return truthy(task_type) && text_of(task_type).find("regression") != std::string::npos ? "regression"
	                                                                                       : "classification";
}

std::optional<std::string> validate_eval_metric(nb::handle eval_metric, nb::handle task_type) {
	if (eval_metric.is_none()) {
		return std::nullopt;
	}
	// Trimmed and lowercased before the lookup, so " RMSE " passes as "rmse". The error texts
	// quote the argument as the caller gave it.
	std::string name = nb::cast<std::string>(str_of(eval_metric).attr("strip")().attr("lower")());
	const MetricRow *row = metric_row(name);
	if (!row) {
		raise_error(PyExc_ValueError, "eval_metric=" + repr_text(eval_metric) +
		                                  " is not a supported metric. Supported for task_type=" +
		                                  repr_text(task_type) + ": " + joined_metrics(task_type) + ".");
	}
	std::string kind = task_kind(task_type);
	if (row->kind != kind) {
		raise_error(PyExc_ValueError, "eval_metric=" + repr_text(eval_metric) + " is a " + std::string(row->kind) +
		                                  " metric, but task_type=" + repr_text(task_type) + " is a " + kind +
		                                  " task. Supported here: " + joined_metrics(task_type) + ".");
	}
	return name;
}

// The text branches walk an argument again after as_floats has walked it, so both must be iterable
// more than once.
nb::object align_classification_labels(nb::handle y_true, nb::handle y_pred) {
	nb::module_ np = numpy();
	std::optional<std::vector<nb::object>> truth = as_floats(y_true), pred = as_floats(y_pred);
	nb::list t, p;
	if (truth && pred) {
		t = classes_of(*truth);
		p = classes_of(*pred);
	} else if (truth || pred) {
		// The numeric side holds class indices into the categorical side's sorted classes.
		std::vector<std::string> texts = texts_of(items_of(truth ? y_pred : y_true));
		nb::list categorical = encoded(texts, numbering(texts));
		nb::list numeric = classes_of(truth ? *truth : *pred);
		t = truth ? numeric : categorical;
		p = truth ? categorical : numeric;
	} else {
		std::vector<std::string> truth_texts = texts_of(items_of(y_true)), pred_texts = texts_of(items_of(y_pred));
		// One numbering over both sides gives equal texts equal numbers: truth "a","c" and
		// predictions "b","c" become 0,2 and 1,2.
		std::vector<std::string> all = truth_texts;
		all.insert(all.end(), pred_texts.begin(), pred_texts.end());
		std::map<std::string, long> numbers = numbering(all);
		t = encoded(truth_texts, numbers);
		p = encoded(pred_texts, numbers);
	}
	return nb::make_tuple(np.attr("array")(t), np.attr("array")(p));
}

std::optional<double> compute_metric(const std::string &name, nb::handle y_true, nb::handle y_pred,
                                     nb::handle y_score) {
	nb::module_ np = numpy();
	nb::object truth = np.attr("asarray")(y_true);
	if (nb::len(truth) == 0) {
		return std::nullopt;
	}
	if (name == "roc_auc") {
		// ROC AUC reads scores and ignores y_pred. More than two classes ends here; a single class
		// is turned away by binary_roc_auc.
		if (y_score.is_none() || nb::len(np.attr("unique")(truth)) > 2) {
			return std::nullopt;
		}
		return binary_roc_auc(truth, y_score);
	}
	const MetricRow *row = metric_row(name);
	// An unknown name gives no value rather than an error; validate_eval_metric is the place that
	// raises for one.
	if (!row || y_pred.is_none()) {
		return std::nullopt;
	}
	return row->kind == "classification" ? classification_metric(name, truth, y_pred)
	                                     : regression_metric(name, y_true, y_pred);
}

std::string format_metric(const std::string &name, std::optional<double> value) {
	return format_line(nb::str(name.data(), name.size()), as_py(value));
}

} // namespace kelvo::predictive

namespace kelvo {

void register_predictive_metrics() {
	using namespace predictive;
	nb::module_ m = submodule(kMetricsModule);
	nb::dict table;
	for (const MetricRow &row : kMetrics) {
		table[nb::str(row.name.data(), row.name.size())] =
		    nb::make_tuple(nb::str(row.kind.data(), row.kind.size()), row.larger_is_better);
	}
	// A Python-side copy of the table. The bound functions read the C++ rows, so changing this
	// dict does not change their answers.
	m.attr("_METRICS") = table;
	m.def("_task_kind", &task_kind, "task_type"_a.none());
	m.def("supported_metrics", &supported_metrics, "task_type"_a.none(),
	      "The metric names of the task's kind, sorted.");
	m.def("validate_eval_metric", &validate_eval_metric, "eval_metric"_a.none(), "task_type"_a.none(),
	      "The normalised metric name (None for None); ValueError for an unknown name or one of the other kind.");
	m.def("higher_is_better", &higher_is_better, "name"_a.none(), "Whether a larger value of the metric is better.");
	m.def("align_classification_labels", &align_classification_labels, "y_true"_a.none(), "y_pred"_a.none(),
	      "Truth and predictions as integer classes of one label domain.");
	m.def(
	    "compute_metric",
	    [](nb::handle name, nb::handle y_true, nb::handle y_pred, nb::handle y_score) {
		    std::string text = PyUnicode_Check(name.ptr()) ? nb::cast<std::string>(name) : std::string();
		    return as_py(compute_metric(text, y_true, y_pred, y_score));
	    },
	    "name"_a.none(), "y_true"_a.none(), "y_pred"_a.none() = nb::none(), "y_score"_a.none() = nb::none(),
	    "The metric on the split, or None where it has no value.");
	m.def("format_metric", &format_line, "name"_a.none(), "value"_a.none(),
	      "'<name>: <value to six places>', or that the split cannot give one.");
	m.def(
	    "_binary_roc_auc", [](nb::handle y_true, nb::handle scores) { return as_py(binary_roc_auc(y_true, scores)); },
	    "y_true"_a.none(), "scores"_a.none());
	m.def(
	    "_prf",
	    [](nb::handle y_true, nb::handle y_pred, nb::handle positive) {
		    auto [p, r, f] = prf(y_true, y_pred, positive);
		    return nb::make_tuple(p, r, f);
	    },
	    "y_true"_a.none(), "y_pred"_a.none(), "positive"_a.none());
}

} // namespace kelvo
