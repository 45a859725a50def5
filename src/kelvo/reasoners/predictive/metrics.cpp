// Validation metrics. numpy reads each side of a split once, and decides its type as it would for
// an array of it; the comparisons, classes and sums are loops over what it read.
#include "kelvo/reasoners/predictive/metrics.hpp"

#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/submodules.hpp"
#include "kelvo/compile/trees/readers.hpp"
#include "kelvo/reasoners/predictive/arrays.hpp"
#include "kelvo/reasoners/predictive/register.hpp"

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

struct MetricRow {
	std::string_view name;
	std::string_view kind;
	bool larger_is_better;
};

// One table holds each metric's kind and direction. A name added here also needs its own branch:
// classification_metric ends in f1 for a name it does not test, and regression_metric ends in r2.
constexpr MetricRow kMetrics[] = {
    {"accuracy", "classification", true}, {"roc_auc", "classification", true},   {"macro_f1", "classification", true},
    {"f1", "classification", true},       {"precision", "classification", true}, {"recall", "classification", true},
    {"rmse", "regression", false},        {"mse", "regression", false},          {"mae", "regression", false},
    {"r2", "regression", true},
};

// The match is exact and case-sensitive; validate_eval_metric strips and lowers the caller's text
// before it asks. The pointer leads into the static table, so it stays valid, and null means an
// unknown name.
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
	// Sorting keeps the list and the error messages built from it independent of the table's
	// order: regression gives mae, mse, r2, rmse.
	std::sort(names.begin(), names.end());
	return names;
}

std::string joined_metrics(nb::handle task_type) {
	std::string out;
	for (const std::string &name : supported_metrics(task_type)) {
		out += (out.empty() ? "" : ", ") + name;
	}
	return out;
}

bool higher_is_better(nb::handle name) {
	// Hashing first makes an unhashable name fail with TypeError, as a dict lookup would, before
	// the KeyError that other unknown names get, those that are not strings included.
	nb::hash(name);
	const MetricRow *row = PyUnicode_Check(name.ptr()) ? metric_row(nb::cast<std::string>(name)) : nullptr;
	if (!row) {
		raise_key_error(name);
	}
	return row->larger_is_better;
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
		// Constructing python_error takes over the pending Python exception, so returning nullopt
		// leaves none set. Errors of another type, such as a KeyboardInterrupt, are passed on and
		// not read as a categorical side.
		nb::python_error error;
		if (!error.matches(PyExc_TypeError)) {
			throw error;
		}
		return std::nullopt;
	}
	std::vector<nb::object> floats;
	while (nb::object item = nb::steal(PyIter_Next(iterator.ptr()))) {
		// Text that reads as a number converts too, so the texts 1 and 0 make a numeric side,
		// while a single item such as cat turns the whole side categorical.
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
	// PyIter_Next returns null both at the end and on failure, and the error indicator alone tells
	// them apart. Without this check an iterator that raised midway would pass for a shorter side.
	if (PyErr_Occurred()) {
		throw nb::python_error();
	}
	return floats;
}

// The nearest integer, halves to even; NaN and infinities fail as the host's int() does.
nb::list classes_of(const std::vector<nb::object> &floats) {
	nb::list out;
	for (const nb::object &f : floats) {
		// In the default rounding mode 0.5 gives 0, 1.5 gives 2 and 2.5 gives 2.
		out.append(nb::steal(PyLong_FromDouble(std::nearbyint(nb::cast<double>(f)))));
	}
	return out;
}

std::map<std::string, long> numbering(std::vector<std::string> texts) {
	std::sort(texts.begin(), texts.end());
	texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
	std::map<std::string, long> out;
	for (const std::string &t : texts) {
		// The size before the insertion is the next free number, so each text gets its rank among
		// the distinct sorted texts: b, a, b gives a 0 and b 1.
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

nb::list encoded(const std::vector<std::string> &texts, const std::map<std::string, long> &numbers) {
	nb::list out;
	for (const std::string &t : texts) {
		// at throws for a text without a number, so numbers must be built from a list that
		// includes these texts, as align_classification_labels does.
		out.append(numbers.at(t));
	}
	return out;
}

// One side of a split's labels as numpy holds it: numbers when numpy gives the side a numeric or
// boolean type, texts for a text type, else the items themselves (an object array), which compare
// and sort as the host compares them. Numbers and texts are never equal, as in numpy.
struct Labels {
	enum class Kind { Numbers, Texts, Objects } kind = Kind::Numbers;
	bool integral = false; // an integer or boolean type: written without a fraction
	// Set together with integral, so text_at and object_at have to test it first; otherwise a true
	// label would come out as 1.
	bool boolean = false;
	std::vector<double> numbers;
	std::vector<std::string> texts;
	std::vector<nb::object> objects;

	// Just the vector that belongs to kind is filled, so the length must come from that one.
	size_t size() const {
		return kind == Kind::Numbers ? numbers.size() : kind == Kind::Texts ? texts.size() : objects.size();
	}
	// Label i as numpy writes it when a text array takes it in.
	std::string text_at(size_t i) const {
		if (kind == Kind::Texts) {
			return texts[i];
		}
		// Objects must not get here, as they have no entry in numbers; unique deals with object
		// sides before it asks for texts.
		double v = numbers[i];
		if (boolean) {
			return v != 0.0 ? "True" : "False";
		}
		if (integral) {
			return std::to_string(static_cast<long long>(v));
		}
		// This gives the shortest text that reads back as the same double, with .0 added to whole
		// values, so 1 held as a float is written 1.0. The buffer comes from Python's allocator
		// and has to go back through PyMem_Free.
		char *repr = PyOS_double_to_string(v, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
		if (!repr) {
			throw nb::python_error();
		}
		std::string out(repr);
		PyMem_Free(repr);
		return out;
	}
	// Label i as a host object, as numpy takes it into an object array.
	nb::object object_at(size_t i) const {
		if (kind == Kind::Objects) {
			return objects[i];
		}
		if (kind == Kind::Texts) {
			return nb::str(texts[i].data(), texts[i].size());
		}
		double v = numbers[i];
		if (boolean) {
			return nb::bool_(v != 0.0);
		}
		return integral ? nb::steal(PyLong_FromDouble(v)) : nb::object(nb::float_(v));
	}
	bool same(size_t i, const Labels &other, size_t j) const {
		// One object side is enough to hand the comparison to Python's own equality, under which
		// 1, 1.0 and True are equal; the other side's label is converted to an object for it.
		if (kind == Kind::Objects || other.kind == Kind::Objects) {
			int equal = PyObject_RichCompareBool(object_at(i).ptr(), other.object_at(j).ptr(), Py_EQ);
			if (equal < 0) {
				throw nb::python_error();
			}
			return equal == 1;
		}
		if (kind != other.kind) {
			return false;
		}
		// NaN equals nothing here, not even another NaN, which binary_roc_auc has to allow for.
		return kind == Kind::Texts ? texts[i] == other.texts[j] : numbers[i] == other.numbers[j];
	}
};

// A single number or text may stand for a label (a positive class); a side must be a sequence.
Labels labels_of(nb::handle values, bool single = false) {
	nb::object array = arrays::numpy_asarray(values);
	nb::ndarray<nb::device::cpu> any;
	Labels out;
	// Complex arrays are kept out of this branch because a float64 cannot hold them; they are read
	// item by item below, like the arrays that do not cast.
	if (nb::try_cast(array, any, false) && any.dtype().code != static_cast<uint8_t>(nb::dlpack::dtype_code::Complex)) {
		if (any.ndim() == 0 && !single) {
			raise_error(PyExc_TypeError, "len() of unsized object");
		}
		// Numeric labels are all compared as float64, so integers 1, 0 match floats 1.0, 0.0. The
		// two flags keep what text_at and object_at need to know of the former type.
		arrays::Dense<double> d = arrays::f64_array(array);
		out.numbers.assign(d.data, d.data + d.size);
		uint8_t code = any.dtype().code;
		out.boolean = code == static_cast<uint8_t>(nb::dlpack::dtype_code::Bool);
		out.integral = out.boolean || code == static_cast<uint8_t>(nb::dlpack::dtype_code::Int) ||
		               code == static_cast<uint8_t>(nb::dlpack::dtype_code::UInt);
		return out;
	}
	// A positive class that is not numeric stands as one label, and its own type picks the kind.
	// Iterating it like a side would split a text into its letters.
	if (single) {
		out.kind = PyUnicode_Check(values.ptr()) ? Labels::Kind::Texts : Labels::Kind::Objects;
		if (out.kind == Labels::Kind::Texts) {
			out.texts.push_back(text_form(values));
		} else {
			out.objects.push_back(nb::borrow(values));
		}
		return out;
	}
	std::vector<nb::object> items = items_of(array);
	// A single item that is not a str makes the whole side objects. numpy's str scalars derive
	// from str and count as texts.
	bool texts = std::all_of(items.begin(), items.end(), [](const nb::object &v) { return PyUnicode_Check(v.ptr()); });
	out.kind = texts ? Labels::Kind::Texts : Labels::Kind::Objects;
	for (const nb::object &item : items) {
		if (texts) {
			out.texts.push_back(text_form(item));
		} else {
			out.objects.push_back(item);
		}
	}
	return out;
}

// The distinct labels of the sides taken together, sorted; NaN once, last. Numbers beside texts
// are written as texts, and anything beside objects is taken as objects, as numpy joins them.
Labels unique(const Labels &a, const Labels *b = nullptr) {
	Labels out;
	std::vector<const Labels *> sides{&a};
	if (b) {
		sides.push_back(b);
	}
	auto any = [&](Labels::Kind kind) {
		return std::any_of(sides.begin(), sides.end(), [kind](const Labels *s) { return s->kind == kind; });
	};
	// The order of the cases is the promotion rule: objects win over texts and texts over numbers,
	// whichever side they come from.
	if (any(Labels::Kind::Objects)) {
		out.kind = Labels::Kind::Objects;
		for (const Labels *side : sides) {
			for (size_t i = 0; i < side->size(); ++i) {
				out.objects.push_back(side->object_at(i));
			}
		}
		// A pair Python refuses to order, such as None and a number, throws out of the sort, and
		// the caller sees Python's own error.
		auto compare = [](const nb::object &x, const nb::object &y, int op) {
			int result = PyObject_RichCompareBool(x.ptr(), y.ptr(), op);
			if (result < 0) {
				throw nb::python_error();
			}
			return result == 1;
		};
		std::stable_sort(out.objects.begin(), out.objects.end(),
		                 [&](const nb::object &x, const nb::object &y) { return compare(x, y, Py_LT); });
		auto last = std::unique(out.objects.begin(), out.objects.end(),
		                        [&](const nb::object &x, const nb::object &y) { return compare(x, y, Py_EQ); });
		out.objects.erase(last, out.objects.end());
		return out;
	}
	if (any(Labels::Kind::Texts)) {
		out.kind = Labels::Kind::Texts;
		for (const Labels *side : sides) {
			for (size_t i = 0; i < side->size(); ++i) {
				out.texts.push_back(side->text_at(i));
			}
		}
		std::sort(out.texts.begin(), out.texts.end());
		out.texts.erase(std::unique(out.texts.begin(), out.texts.end()), out.texts.end());
		return out;
	}
	// A flag survives when every side has it: booleans beside the integer 2 are joined as
	// integers, and a float side makes the whole result float.
	out.integral = std::all_of(sides.begin(), sides.end(), [](const Labels *s) { return s->integral; });
	out.boolean = std::all_of(sides.begin(), sides.end(), [](const Labels *s) { return s->boolean; });
	bool nan = false;
	for (const Labels *side : sides) {
		for (double v : side->numbers) {
			// NaN breaks the strict ordering std::sort relies on and never equals itself, so it is
			// held back and added once at the end: 2, NaN, 1, 2, NaN gives 1, 2, NaN.
			if (std::isnan(v)) {
				nan = true;
			} else {
				out.numbers.push_back(v);
			}
		}
	}
	std::sort(out.numbers.begin(), out.numbers.end());
	out.numbers.erase(std::unique(out.numbers.begin(), out.numbers.end()), out.numbers.end());
	if (nan) {
		out.numbers.push_back(std::nan(""));
	}
	return out;
}

// Label `at` of `values` alone, to compare a side against.
Labels one_label(const Labels &values, size_t at) {
	Labels out;
	// The kind and flags go along so that same compares this label just as it would have compared
	// the entry in values. The index must lie below values.size().
	out.kind = values.kind;
	out.integral = values.integral;
	out.boolean = values.boolean;
	switch (values.kind) {
	case Labels::Kind::Numbers:
		out.numbers.push_back(values.numbers[at]);
		break;
	case Labels::Kind::Texts:
		out.texts.push_back(values.texts[at]);
		break;
	case Labels::Kind::Objects:
		out.objects.push_back(values.objects[at]);
		break;
	}
	return out;
}

// Elementwise a == b, one label standing for every row, as the arrays broadcast it.
struct Mask {
	std::vector<bool> flags;
	size_t size = 0;

	bool operator[](std::size_t i) const {
		// A mask with one flag answers for every row, which lets prf walk two masks of different
		// length with one counter.
		return flags[size == 1 ? 0 : i];
	}
};

Mask equal_mask(const Labels &a, const Labels &b) {
	size_t n = a.size(), m = b.size();
	if (n != m && n != 1 && m != 1) {
		raise_error(PyExc_ValueError, "operands could not be broadcast together with shapes (" + std::to_string(n) +
		                                  ",) (" + std::to_string(m) + ",)");
	}
	// Sizes 1 and 5 give 5, sizes 0 and 1 give an empty mask, and 0 against 3 has already raised.
	size_t size = n == 1 ? m : n;
	Mask mask{std::vector<bool>(size), size};
	for (size_t i = 0; i < size; ++i) {
		mask.flags[i] = a.same(n == 1 ? 0 : i, b, m == 1 ? 0 : i);
	}
	return mask;
}

double count(const Mask &mask) {
	return static_cast<double>(std::count(mask.flags.begin(), mask.flags.end(), true));
}

// The rows two masks pair up over.
std::size_t paired(const Mask &a, const Mask &b) {
	// Each mask in prf was made against one positive label, so nothing has compared the lengths of
	// the two sides until here. Lengths 4 and 1 pair over 4 rows, while 4 and 3 raise.
	if (a.size == b.size || b.size == 1) {
		return a.size;
	}
	if (a.size == 1) {
		return b.size;
	}
	raise_error(PyExc_ValueError, "labels and predictions differ in length: " + std::to_string(a.size) + " and " +
	                                  std::to_string(b.size));
}

double ratio(double num, double den) {
	// A class that was never predicted, or never occurs in the truth, thus scores 0 and not NaN.
	return den > 0 ? num / den : 0.0;
}

std::tuple<double, double, double> prf(const Labels &y_true, const Labels &y_pred, const Labels &positive) {
	Mask pred_pos = equal_mask(y_pred, positive), true_pos = equal_mask(y_true, positive);
	double tp = 0, fp = 0, fn = 0;
	for (std::size_t i = 0, n = paired(pred_pos, true_pos); i < n; ++i) {
		bool p = pred_pos[i], t = true_pos[i];
		// With positive 1, truth 1, 1, 1, 0 and predictions 1, 0, 0, 1 give tp 1, fp 1 and fn 2:
		// precision 0.5, recall 1/3 and f1 0.4.
		tp += p && t;
		fp += p && !t;
		fn += !p && t;
	}
	double precision = ratio(tp, tp + fp), recall = ratio(tp, tp + fn);
	double f1 = precision + recall > 0 ? 2 * precision * recall / (precision + recall) : 0.0;
	return {precision, recall, f1};
}

// The rank-sum identity with tied scores sharing the mean of their ranks.
std::optional<double> binary_roc_auc(const Labels &truth, nb::handle scores) {
	Labels classes = unique(truth);
	if (classes.size() != 2) {
		return std::nullopt;
	}
	// The classes are sorted, so index 1 is the larger one and counts as positive: 1 among 0 and
	// 1, or the later of two texts.
	Mask pos = equal_mask(truth, one_label(classes, 1));
	double n_pos = count(pos), n_neg = count(equal_mask(truth, one_label(classes, 0)));
	// Labels 0 and NaN make two classes, but no label equals the NaN class, so there are no
	// positives and the final division would be by zero.
	if (n_pos == 0 || n_neg == 0) {
		return std::nullopt;
	}
	arrays::Dense<double> s = arrays::f64_array(scores);
	std::size_t n = static_cast<std::size_t>(s.size);
	if (pos.size != n) {
		raise_error(PyExc_ValueError, "roc_auc needs one score per label: " + std::to_string(n) + " scores for " +
		                                  std::to_string(pos.size) + " labels");
	}
	const double *sc = s.data;
	// order lists the score positions from lowest to highest, while ranks is indexed by row, so
	// the sum below can be taken alongside pos.
	std::vector<std::size_t> order(n);
	std::iota(order.begin(), order.end(), 0);
	// NaN sorts after every number, as the array library's sort puts it.
	std::stable_sort(order.begin(), order.end(), [sc](std::size_t a, std::size_t b) {
		return !std::isnan(sc[a]) && (std::isnan(sc[b]) || sc[a] < sc[b]);
	});
	std::vector<double> ranks(n);
	for (std::size_t k = 0; k < n; ++k) {
		ranks[order[k]] = static_cast<double>(k + 1);
	}
	for (std::size_t i = 0; i < n;) {
		// i to j spans a run of equal scores at 0-based sorted positions. The mean of their
		// 1-based ranks is (i + j) / 2 + 1, so a tie at positions 1 and 2 gives both 2.5. Each NaN
		// keeps its own rank, as it equals no other score.
		std::size_t j = i;
		while (j + 1 < n && sc[order[j + 1]] == sc[order[i]]) {
			++j;
		}
		if (j > i) {
			double mean = (static_cast<double>(i) + static_cast<double>(j)) / 2.0 + 1.0;
			for (std::size_t k = i; k <= j; ++k) {
				ranks[order[k]] = mean;
			}
		}
		i = j + 1;
	}
	double rank_sum = 0;
	for (std::size_t k = 0; k < n; ++k) {
		if (pos[k]) {
			rank_sum += ranks[k];
		}
	}
	// Taking off the smallest rank sum that n_pos rows can have leaves the number of
	// positive-negative pairs in the right order, a tie counting half. Labels 0, 0, 1, 1 with
	// scores 0.1, 0.4, 0.4, 0.8 have ranks 1, 2.5, 2.5, 4, hence (6.5 - 3) / 4 = 0.875.
	return (rank_sum - n_pos * (n_pos + 1) / 2.0) / (n_pos * n_neg);
}

std::optional<double> classification_metric(const std::string &name, const Labels &truth, nb::handle y_pred) {
	Labels pred = labels_of(y_pred);
	if (name == "accuracy") {
		Mask same = equal_mask(truth, pred);
		// The mask can be empty even with a non-empty truth: one true label against no predictions
		// broadcasts to zero rows.
		return same.size ? count(same) / static_cast<double>(same.size) : std::nan("");
	}
	Labels classes = unique(truth, &pred);
	if (name == "macro_f1") {
		double sum = 0;
		std::size_t n = classes.size();
		for (std::size_t c = 0; c < n; ++c) {
			// The classes come from both sides, so one that was only predicted adds an f1 of 0 and
			// lowers the mean. Truth 0, 0, 1 with predictions 0, 2, 1 gives 2/3, 1 and 0, so
			// 0.556.
			sum += std::get<2>(prf(truth, pred, one_label(classes, c)));
		}
		return n ? sum / static_cast<double>(n) : std::nan("");
	}
	// The largest class is the positive one: the last of the sorted classes. Text classes have no
	// largest one for numpy, which refuses them.
	if (classes.kind == Labels::Kind::Texts) {
		raise_error(PyExc_TypeError, name + " takes the largest class as the positive one, and text classes have none "
		                                    "here; encode the labels as numbers.");
	}
	// compute_metric has turned away an empty truth, so there is at least one class and the index
	// cannot wrap below zero.
	auto [precision, recall, f1] = prf(truth, pred, one_label(classes, classes.size() - 1));
	return name == "precision" ? precision : name == "recall" ? recall : f1;
}

// A side as float64, by the array library's own conversion; one dimension, as the loops read it.
arrays::Dense<double> float_side(nb::handle values) {
	arrays::Dense<double> d = arrays::f64_array(values);
	// A bare number has no dimensions and passes as a side of one value.
	if (d.array.ndim() > 1) {
		raise_error(PyExc_ValueError, "a regression metric reads one value per row; got " +
		                                  std::to_string(d.array.ndim()) + " dimensions.");
	}
	return d;
}

std::optional<double> regression_metric(const std::string &name, nb::handle y_true, nb::handle y_pred) {
	arrays::Dense<double> truth = float_side(y_true), pred = float_side(y_pred);
	std::size_t n = static_cast<std::size_t>(truth.size), m = static_cast<std::size_t>(pred.size);
	// One prediction stands for every row, as the arrays broadcast it.
	if (m != n && m != 1) {
		raise_error(PyExc_ValueError, "a regression metric needs one prediction per label: " + std::to_string(m) +
		                                  " predictions for " + std::to_string(n) + " labels");
	}
	const double *t = truth.data, *p = pred.data;
	double sse = 0, sae = 0, sum = 0;
	for (std::size_t i = 0; i < n; ++i) {
		// Only predictions are spread here: one label against several predictions has already
		// raised, whereas equal_mask spreads either side.
		double error = t[i] - p[m == 1 ? 0 : i];
		sse += error * error;
		sae += std::fabs(error);
		sum += t[i];
	}
	// compute_metric returns before this for an empty truth, so the divisions by rows have at
	// least 1 below them.
	double rows = static_cast<double>(n);
	if (name == "mse" || name == "rmse") {
		return name == "mse" ? sse / rows : std::sqrt(sse / rows);
	}
	if (name == "mae") {
		return sae / rows;
	}
	double mean = sum / rows, denominator = 0;
	for (std::size_t i = 0; i < n; ++i) {
		denominator += (t[i] - mean) * (t[i] - mean);
	}
	// Labels that are all the same have no variance to explain, so r2 has no value and the
	// division is skipped.
	if (denominator == 0.0) {
		return std::nullopt;
	}
	// Truth 1, 2, 3 with predictions 1, 2, 5 gives sse 4 and denominator 2, so r2 is -1: worse
	// than predicting the mean, which scores 0.
	return 1.0 - sse / denominator;
}

// The text without the whitespace around it, as the host's str.strip() has it.
std::string stripped(nb::handle text) {
	PyObject *s = text.ptr();
	Py_ssize_t begin = 0, end = PyUnicode_GetLength(s);
	// PyUnicode_ReadChar indexes code points, not bytes, so whitespace beyond ASCII is trimmed
	// too. The second loop stops at begin, so text of nothing but whitespace ends as an empty
	// range.
	while (begin < end && Py_UNICODE_ISSPACE(PyUnicode_ReadChar(s, begin))) {
		++begin;
	}
	while (end > begin && Py_UNICODE_ISSPACE(PyUnicode_ReadChar(s, end - 1))) {
		--end;
	}
	return text_of(nb::steal(PyUnicode_Substring(s, begin, end)));
}

// Integer classes as an int64 array; none as an empty float64 array, as numpy makes of an empty
// list, and numpy's own array for classes beyond int64.
nb::object class_array(const nb::list &classes) {
	if (classes.size() == 0) {
		double *none = nullptr;
		return nb::cast(arrays::new_array<double>({0}, none));
	}
	int64_t *data = nullptr;
	nb::object out = arrays::new_i64({classes.size()}, data);
	for (size_t i = 0; i < classes.size(); ++i) {
		int overflow = 0;
		long long v = PyLong_AsLongLongAndOverflow(classes[i].ptr(), &overflow);
		// One class too large for int64 discards the partly filled array and gives the whole list
		// to numpy, which picks a type for all of it.
		if (overflow != 0) {
			return arrays::numpy_asarray(classes);
		}
		// -1 is both a valid class and the error result, so the error indicator has to decide.
		if (v == -1 && PyErr_Occurred()) {
			throw nb::python_error();
		}
		data[i] = v;
	}
	return out;
}

nb::object as_py(std::optional<double> value) {
	return value ? nb::object(nb::float_(*value)) : nb::none();
}

std::string format_line(nb::handle name, nb::handle value) {
	// None is what as_py makes of a metric without a value, and it has to be caught here because
	// None does not accept the .6f format.
	if (value.is_none()) {
		return text_of(name) + ": not computable on this validation split";
	}
	return text_of(name) + ": " + text_of(nb::steal(PyObject_Format(value.ptr(), nb::str(".6f").ptr())));
}

} // namespace

bool metric_higher_is_better(const std::string &name) {
	// Going through the Python-facing function gives C++ callers the same KeyError for an unknown
	// name.
	return higher_is_better(nb::str(name.data(), name.size()));
}

std::string task_kind(nb::handle task_type) {
	// A task counts as regression when its text contains that word anywhere, in lower case; None,
	// other falsy values and unrecognised texts all fall to classification.
	return truthy(task_type) && text_of(task_type).find("regression") != std::string::npos ? "regression"
	                                                                                       : "classification";
}

std::optional<std::string> validate_eval_metric(nb::handle eval_metric, nb::handle task_type) {
	if (eval_metric.is_none()) {
		return std::nullopt;
	}
	// Stripping and lowering happen before the lookup, so RMSE with spaces around it is returned
	// as rmse, the form compute_metric expects. The messages below still quote the caller's own
	// value.
	std::string name = lower_ascii(stripped(str_of(eval_metric)));
	const MetricRow *row = metric_row(name);
	if (!row) {
		raise_error(PyExc_ValueError, "eval_metric=" + repr_text(eval_metric) +
		                                  " is not a supported metric. Supported for task_type=" +
		                                  repr_text(task_type) + ": " + joined_metrics(task_type) + ".");
	}
	std::string kind = task_kind(task_type);
	// The name is known at this point, but its kind must fit the task: rmse on a classification
	// task is refused here and does not wait until evaluation.
	if (row->kind != kind) {
		raise_error(PyExc_ValueError, "eval_metric=" + repr_text(eval_metric) + " is a " + std::string(row->kind) +
		                                  " metric, but task_type=" + repr_text(task_type) + " is a " + kind +
		                                  " task. Supported here: " + joined_metrics(task_type) + ".");
	}
	return name;
}

nb::object align_classification_labels(nb::handle y_true, nb::handle y_pred) {
	// Each side is tried as numbers first, and that choice decides the case below. A categorical
	// side is iterated again by items_of, so it must be a sequence and not a one-shot iterator; an
	// argument that cannot be iterated raises there.
	std::optional<std::vector<nb::object>> truth = as_floats(y_true), pred = as_floats(y_pred);
	nb::list t, p;
	if (truth && pred) {
		t = classes_of(*truth);
		p = classes_of(*pred);
	} else if (truth || pred) {
		// The numeric side holds class indices into the categorical side's sorted classes.
		std::vector<std::string> texts = texts_of(items_of(truth ? y_pred : y_true));
		// Truth cat, dog, cat with predictions 1.0, 0.0, 0.0 becomes 0, 1, 0 and 1, 0, 0. The
		// numbering rests on this side's labels alone, so the indices line up only when every
		// class occurs in it.
		nb::list categorical = encoded(texts, numbering(texts));
		nb::list numeric = classes_of(truth ? *truth : *pred);
		t = truth ? numeric : categorical;
		p = truth ? categorical : numeric;
	} else {
		std::vector<std::string> truth_texts = texts_of(items_of(y_true)), pred_texts = texts_of(items_of(y_pred));
		// Both sides are numbered from their union, so a class has one number on each side, and a
		// text found only in the predictions still gets a number of its own.
		std::vector<std::string> all = truth_texts;
		all.insert(all.end(), pred_texts.begin(), pred_texts.end());
		std::map<std::string, long> numbers = numbering(all);
		t = encoded(truth_texts, numbers);
		p = encoded(pred_texts, numbers);
	}
	return nb::make_tuple(class_array(t), class_array(p));
}

std::optional<double> compute_metric(const std::string &name, nb::handle y_true, nb::handle y_pred,
                                     nb::handle y_score) {
	Labels truth = labels_of(y_true);
	// This is tested ahead of the name, so an empty split has no value for any metric, and the
	// helpers can count on at least one label.
	if (truth.size() == 0) {
		return std::nullopt;
	}
	if (name == "roc_auc") {
		// The score ranking is defined for two classes, so three or more give no value here. A
		// truth with a single class passes this test and gets nullopt from binary_roc_auc.
		if (y_score.is_none() || unique(truth).size() > 2) {
			return std::nullopt;
		}
		return binary_roc_auc(truth, y_score);
	}
	const MetricRow *row = metric_row(name);
	// An unknown name gives no value and raises nothing; callers who want an error go through
	// validate_eval_metric first.
	if (!row || y_pred.is_none()) {
		return std::nullopt;
	}
	// Classification reuses the labels already read, while regression reads y_true again as
	// float64 and checks its dimensions.
	return row->kind == "classification" ? classification_metric(name, truth, y_pred)
	                                     : regression_metric(name, y_true, y_pred);
}

std::string format_metric(const std::string &name, std::optional<double> value) {
	// Sharing format_line with the Python function keeps the two texts identical: f1 at 0.5 is
	// written f1: 0.500000.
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
	// The dict is a copy for Python readers. The functions here look names up in kMetrics, so
	// changing the dict alters no result.
	nb::setattr(m, "_METRICS", table);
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
		    // A name that is not a str is passed on as one that matches no metric, so the result
		    // is None and not a conversion error.
		    std::string text = PyUnicode_Check(name.ptr()) ? nb::cast<std::string>(name) : std::string();
		    return as_py(compute_metric(text, y_true, y_pred, y_score));
	    },
	    "name"_a.none(), "y_true"_a.none(), "y_pred"_a.none() = nb::none(), "y_score"_a.none() = nb::none(),
	    "The metric on the split, or None where it has no value.");
	m.def("format_metric", &format_line, "name"_a.none(), "value"_a.none(),
	      "'<name>: <value to six places>', or that the split cannot give one.");
	m.def(
	    "_binary_roc_auc",
	    [](nb::handle y_true, nb::handle scores) { return as_py(binary_roc_auc(labels_of(y_true), scores)); },
	    "y_true"_a.none(), "scores"_a.none());
	m.def(
	    "_prf",
	    [](nb::handle y_true, nb::handle y_pred, nb::handle positive) {
		    // The positive class is read with single set, so a bare number or text is accepted
		    // there, while the two sides still have to be sequences.
		    auto [p, r, f] = prf(labels_of(y_true), labels_of(y_pred), labels_of(positive, true));
		    return nb::make_tuple(p, r, f);
	    },
	    "y_true"_a.none(), "y_pred"_a.none(), "positive"_a.none());
}

} // namespace kelvo
