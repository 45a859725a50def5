// The one-nearest-neighbour model the estimator falls back to without a network library: brute
// force over the training rows, in the arrays' own precision (float32 rows stay float32).
#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/gc.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/reasoners/predictive/arrays.hpp"
#include "kelvo/reasoners/predictive/features/transformer.hpp"

#include <nanobind/ndarray.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace kelvo::predictive {

namespace {

struct FallbackModel {
	std::string task_type;
	nb::object train_X, train_y;
	bool is_fit = false;

	template <class F>
	void for_each_ref(F &&f) {
		f(train_X);
		f(train_y);
	}
};

void check_fit(const FallbackModel &self) {
	if (!self.is_fit) {
		raise_error(PyExc_RuntimeError, "FallbackModel was never fit -- the training split was empty (or fit() was "
		                                "never called), so there is no data to predict from.");
	}
}

template <class T>
using Matrix = nb::ndarray<const T, nb::ndim<2>, nb::c_contig, nb::device::cpu>;

using arrays::numpy;

// An array's shape, read from its buffer; an array the buffer cannot carry (of objects) says it.
std::vector<size_t> shape_of(nb::handle array) {
	nb::ndarray<nb::ro, nb::device::cpu> view;
	if (!nb::try_cast(array, view, false)) {
		return nb::cast<std::vector<size_t>>(array.attr("shape"));
	}
	std::vector<size_t> shape;
	for (size_t d = 0; d < view.ndim(); ++d) {
		shape.push_back(view.shape(d));
	}
	return shape;
}

// A shape as the host prints it: (5, 2), (5,), ().
std::string shape_text(const std::vector<size_t> &shape) {
	std::string out = "(";
	for (size_t d = 0; d < shape.size(); ++d) {
		out += (d ? ", " : "") + std::to_string(shape[d]);
	}
	return out + (shape.size() == 1 ? ",)" : ")");
}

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

// Calls `fn(rows)` with the arrays as float32 when both are, else as float64 (the conversions the
// array library's own). Rows of another width fail as the array library's subtraction fails on
// them.
template <class Fn>
nb::object with_rows(const FallbackModel &self, nb::handle X, Fn &&fn) {
	nb::object train = arrays::numpy_asarray(self.train_X);
	nb::object input = arrays::numpy_asarray(X);
	std::vector<size_t> ts = shape_of(train), xs = shape_of(input);
	if (xs.empty() || xs[0] == 0) {
		// An array without rows, a 0-d one refused by len() as before.
		if (nb::len(input) == 0) {
			input = input.attr("reshape")(nb::make_tuple(0, ts.size() == 2 ? ts[1] : 0));
			xs = shape_of(input);
		}
	}
	if (ts.size() != 2 || xs.size() != 2 || ts[1] != xs[1]) {
		nb::object probe = train - input[nb::int_(0)];
		raise_error(PyExc_ValueError,
		            "FallbackModel rows have " + shape_text(xs) + " where the training rows have " + shape_text(ts));
	}
	bool single = numpy().attr("result_type")(train, input).equal(numpy().attr("float32"));
	if (single) {
		return fn(Rows<float>{nb::cast<Matrix<float>>(train), nb::cast<Matrix<float>>(input)});
	}
	return fn(Rows<double>{nb::cast<Matrix<double>>(train), nb::cast<Matrix<double>>(input)});
}

nb::object predict(const FallbackModel &self, nb::handle X) {
	check_fit(self);
	return with_rows(self, X, [&](const auto &rows) -> nb::object {
		std::vector<std::int64_t> nearest;
		std::vector<std::remove_cvref_t<decltype(*rows.train.data())>> dist;
		for (std::size_t r = 0; r < rows.m(); ++r) {
			if (rows.n() == 0) {
				numpy().attr("argmin")(numpy().attr("empty")(0)); // the array library's own refusal
			}
			rows.distances(r, dist);
			std::size_t best = 0;
			for (std::size_t i = 1; i < dist.size(); ++i) {
				if (dist[i] < dist[best]) {
					best = i;
				}
			}
			nearest.push_back(static_cast<std::int64_t>(best));
		}
		size_t count = nearest.size();
		return arrays::numpy_asarray(self.train_y)[arrays::array_copy(nearest, {count})];
	});
}

// Whether each label, converted to an integer by truncation, is 1; a label that does not convert
// fails as int() fails on it.
std::vector<bool> labelled_one(nb::handle train_y) {
	nb::object labels = arrays::numpy_asarray(train_y).attr("ravel")();
	nb::handle int_type = reinterpret_cast<PyObject *>(&PyLong_Type);
	std::vector<bool> out;
	nb::ndarray<nb::ro, nb::device::cpu> view;
	using Code = nb::dlpack::dtype_code;
	if (nb::try_cast(labels, view, false)) {
		auto code = static_cast<Code>(view.dtype().code);
		if (code == Code::Bool || code == Code::Int || code == Code::UInt || code == Code::Float) {
			auto values = nb::cast<nb::ndarray<const double, nb::ndim<1>, nb::c_contig, nb::device::cpu>>(labels);
			for (std::size_t i = 0; i < values.shape(0); ++i) {
				double v = values.data()[i];
				if (!std::isfinite(v)) {
					int_type(labels[nb::int_(i)]);
				}
				out.push_back(std::trunc(v) == 1.0);
			}
			return out;
		}
	}
	for (nb::handle label : arrays::list_of(labels)) {
		out.push_back(int_type(label).equal(nb::int_(1)));
	}
	return out;
}

nb::object predict_proba(const FallbackModel &self, nb::handle X) {
	check_fit(self);
	std::vector<bool> ones = labelled_one(self.train_y);
	return with_rows(self, X, [&](const auto &rows) -> nb::object {
		std::vector<std::remove_cvref_t<decltype(*rows.train.data())>> dist;
		std::vector<double> pairs;
		for (std::size_t r = 0; r < rows.m(); ++r) {
			rows.distances(r, dist);
			double total = 0.0, one = 0.0;
			for (std::size_t i = 0; i < dist.size(); ++i) {
				double w = std::exp(-static_cast<double>(dist[i]));
				total += w;
				if (i < ones.size() && ones[i]) {
					one += w;
				}
			}
			double p = 0.0;
			if (total > 0.0) {
				p = one / total;
			} else {
				for (std::size_t i = 0; i < dist.size(); ++i) {
					p += (i < ones.size() && ones[i]) ? 1.0 / static_cast<double>(dist.size()) : 0.0;
				}
			}
			pairs.push_back(1.0 - p);
			pairs.push_back(p);
		}
		return arrays::array_copy(pairs, {rows.m(), 2});
	});
}

void fallback_init(FallbackModel *self, std::string task_type) {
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
