// The one-nearest-neighbour model the estimator falls back to without a network library: brute
// force over the training rows, in the arrays' own precision (float32 rows stay float32).
#include "kelvo/core/errors.hpp"
#include "kelvo/core/gc.hpp"
#include "kelvo/core/interp.hpp"
#include "kelvo/predictive/transformer.hpp"

#include <nanobind/ndarray.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace kelvo::predictive {

namespace {

struct FallbackModel {
	std::string task_type;
	nb::object train_X, train_y;
	bool is_fit = false;

	// Passes both held Python objects to f, for the collector slots set up at binding. A new field
	// holding a Python object belongs here too, or cycles through it stay hidden.
	template <class F>
	void for_each_ref(F &&f) {
		f(train_X);
		f(train_y);
	}
};

void check_fit(const FallbackModel &self) {
	// Only the flag is tested, not the data: a fit on zero rows passes here.
	if (!self.is_fit) {
		raise_error(PyExc_RuntimeError, "FallbackModel was never fit -- the training split was empty (or fit() was "
		                                "never called), so there is no data to predict from.");
	}
}

template <class T>
using Matrix = nb::ndarray<const T, nb::ndim<2>, nb::c_contig, nb::device::cpu>;

// Training rows and input rows as two C-ordered matrices of one element type, with the distances
// of one input row to every training row.
template <class T>
struct Rows {
	Matrix<T> train, input;

	std::size_t n() const {
		return train.shape(0);
	}
	std::size_t m() const {
		return input.shape(0);
	}
	// Euclidean distances, as from (0, 0) to (3, 4) gives 5. The input must have as many columns
	// as the training rows, since both are stepped by d; with_rows checks that first. `out` is
	// resized, so one vector can serve row after row.
	void distances(std::size_t row, std::vector<T> &out) const {
		std::size_t d = train.shape(1);
		const T *x = input.data() + row * d;
		out.resize(n());
		for (std::size_t i = 0; i < n(); ++i) {
			const T *t = train.data() + i * d;
			T sum = 0;
			for (std::size_t k = 0; k < d; ++k) {
				T diff = t[k] - x[k];
				sum += diff * diff;
			}
			out[i] = std::sqrt(sum);
		}
	}
};

// Calls `fn(rows)` with the arrays as float32 when both are, else as float64. Rows of another
// width fail as the array library's subtraction fails on them.
template <class Fn>
nb::object with_rows(const FallbackModel &self, nb::handle X, Fn &&fn) {
	nb::module_ np = nb::module_::import_("numpy");
	nb::object train = np.attr("asarray")(self.train_X);
	nb::object input = np.attr("asarray")(X);
	if (nb::len(input) == 0) {
		// An empty list becomes an array of shape (0,), which would fail the 2-D test below; as
		// (0, columns) it passes and yields an empty result.
		input = input.attr("reshape")(
		    nb::make_tuple(0, nb::cast<int>(train.attr("ndim")) == 2 ? train.attr("shape")[1] : nb::int_(0)));
	}
	if (nb::cast<int>(train.attr("ndim")) != 2 || nb::cast<int>(input.attr("ndim")) != 2 ||
	    !train.attr("shape")[1].equal(input.attr("shape")[1])) {
		// The subtraction is run for its exception: widths 3 and 4 fail inside numpy. Shapes that
		// broadcast, such as widths 3 and 1, get through it and meet the ValueError below.
		nb::object probe = train - input[nb::int_(0)];
		raise_error(PyExc_ValueError, "FallbackModel rows have " + repr_text(input.attr("shape")) +
		                                  " where the training rows have " + repr_text(train.attr("shape")));
	}
	// numpy's promotion decides, so float32 beside int16 also runs in single precision, while
	// float32 beside int64 runs in double.
	bool single = np.attr("result_type")(train, input).equal(np.attr("float32"));
	auto as = [&](nb::handle a, const char *dtype) {
		return np.attr("ascontiguousarray")(a, "dtype"_a = np.attr(dtype));
	};
	if (single) {
		return fn(
		    Rows<float>{nb::cast<Matrix<float>>(as(train, "float32")), nb::cast<Matrix<float>>(as(input, "float32"))});
	}
	return fn(
	    Rows<double>{nb::cast<Matrix<double>>(as(train, "float64")), nb::cast<Matrix<double>>(as(input, "float64"))});
}

nb::object predict(const FallbackModel &self, nb::handle X) {
	check_fit(self);
	nb::module_ np = nb::module_::import_("numpy");
	return with_rows(self, X, [&](const auto &rows) -> nb::object {
		std::vector<std::int64_t> nearest;
		std::vector<std::remove_cvref_t<decltype(*rows.train.data())>> dist;
		for (std::size_t r = 0; r < rows.m(); ++r) {
			// Tested inside the loop, so zero input rows give an empty answer even when there are
			// no training rows.
			if (rows.n() == 0) {
				np.attr("argmin")(np.attr("empty")(0)); // the array library's own refusal
			}
			rows.distances(r, dist);
			std::size_t best = 0;
			for (std::size_t i = 1; i < dist.size(); ++i) {
				// The strict comparison keeps the first of equals: distances 2, 1, 1 choose row 1.
				if (dist[i] < dist[best]) {
					best = i;
				}
			}
			nearest.push_back(static_cast<std::int64_t>(best));
		}
		// The explicit type matters for an empty list, which numpy would make a float array and
		// refuse as an index.
		nb::object index = np.attr("array")(nb::cast(nearest), "dtype"_a = np.attr("intp"));
		return np.attr("asarray")(self.train_y)[index];
	});
}

// Whether each label, converted to an integer by truncation, is 1; a label that does not convert
// fails as int() fails on it.
std::vector<bool> labelled_one(nb::handle train_y) {
	nb::module_ np = nb::module_::import_("numpy");
	nb::object labels = np.attr("asarray")(train_y).attr("ravel")();
	nb::handle int_type = reinterpret_cast<PyObject *>(&PyLong_Type);
	std::vector<bool> out;
	std::string kind = nb::cast<std::string>(labels.attr("dtype").attr("kind"));
	if (kind == "b" || kind == "i" || kind == "u" || kind == "f") {
		nb::object values = np.attr("ascontiguousarray")(labels, "dtype"_a = np.attr("float64"));
		auto view = nb::cast<nb::ndarray<const double, nb::ndim<1>, nb::c_contig, nb::device::cpu>>(values);
		for (std::size_t i = 0; i < view.shape(0); ++i) {
			double v = view.data()[i];
			// int() raises for NaN and infinity, so the call is made for its error.
			if (!std::isfinite(v)) {
				int_type(labels[nb::int_(i)]);
			}
			// Truncation makes 1.9 count as 1 and 0.99 as 0.
			out.push_back(std::trunc(v) == 1.0);
		}
		return out;
	}
	// Other kinds, such as strings and objects, go through int() one by one: "1" counts as 1, and
	// "1.5" raises.
	for (nb::handle label : labels.attr("tolist")()) {
		out.push_back(int_type(label).equal(nb::int_(1)));
	}
	return out;
}

nb::object predict_proba(const FallbackModel &self, nb::handle X) {
	check_fit(self);
	// Labels are converted before any row is looked at, so a bad label fails even for empty input.
	std::vector<bool> ones = labelled_one(self.train_y);
	nb::module_ np = nb::module_::import_("numpy");
	return with_rows(self, X, [&](const auto &rows) -> nb::object {
		std::vector<std::remove_cvref_t<decltype(*rows.train.data())>> dist;
		std::vector<double> pairs;
		for (std::size_t r = 0; r < rows.m(); ++r) {
			rows.distances(r, dist);
			double total = 0.0, one = 0.0;
			for (std::size_t i = 0; i < dist.size(); ++i) {
				// The weight is 1 at distance 0 and about 0.37 at distance 1. With a row labelled
				// 1 at distance 0 and another label at distance 1, p is 1 / 1.37, about 0.73.
				double w = std::exp(-static_cast<double>(dist[i]));
				total += w;
				// A training row without a label adds to the total only.
				if (i < ones.size() && ones[i]) {
					one += w;
				}
			}
			double p = 0.0;
			if (total > 0.0) {
				p = one / total;
			} else {
				// Far rows can all underflow to weight 0 (distances past about 745), and then
				// every row counts equally: one label of 1 among four rows gives 0.25. Without
				// training rows the loop does not run and p stays 0.
				for (std::size_t i = 0; i < dist.size(); ++i) {
					p += (i < ones.size() && ones[i]) ? 1.0 / static_cast<double>(dist.size()) : 0.0;
				}
			}
			pairs.push_back(1.0 - p);
			pairs.push_back(p);
		}
		nb::object flat = np.attr("array")(nb::cast(pairs), "dtype"_a = np.attr("float64"));
		return flat.attr("reshape")(nb::make_tuple(rows.m(), 2));
	});
}

void fallback_init(FallbackModel *self, std::string task_type) {
	// nanobind hands over raw storage, so the object is built in place before its fields are set.
	// None instead of a null handle lets Python read both attributes before fit.
	new (self) FallbackModel();
	self->task_type = std::move(task_type);
	self->train_X = nb::none();
	self->train_y = nb::none();
}

} // namespace

void bind_fallback_model(nb::module_ &m) {
	nb::class_<FallbackModel>(m, "FallbackModel", nb::type_slots(gc_slots<FallbackModel>()),
	                          "One-nearest-neighbour predictions from raw feature rows, for when no graph-network "
	                          "library imports.")
	    .def("__init__", &fallback_init, "task_type"_a)
	    .def(
	        "fit",
	        [](FallbackModel &self, nb::object X, nb::object y) {
		        // Nothing is converted or copied here, so later changes made in place to the
		        // arrays show up in predictions.
		        self.train_X = std::move(X);
		        self.train_y = std::move(y);
		        self.is_fit = true;
	        },
	        "X"_a.none(), "y"_a.none(), "Keep the training rows and their labels (by reference).")
	    .def("_check_fit", [](const FallbackModel &self) { check_fit(self); })
	    .def("predict", &predict, "X"_a.none(), "The label of each row's nearest training row (the first on a tie).")
	    .def("predict_proba", &predict_proba, "X"_a.none(),
		     "Per row, (1 - p, p) with p the exp(-distance)-weighted share of training rows labelled 1.")
	    .def_rw("task_type", &FallbackModel::task_type)
	    .def_rw("train_X", &FallbackModel::train_X, nb::arg("value").none())
	    .def_rw("train_y", &FallbackModel::train_y, nb::arg("value").none())
	    .def_rw("is_fit", &FallbackModel::is_fit);
}

} // namespace kelvo::predictive
