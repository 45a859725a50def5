// The losses of the array backend, with their gradients: softmax, cross-entropy and squared error,
// float32 or float64 as the input holds.
#include "kelvo/reasoners/predictive/gnn/gnn_layers.hpp"

#include "kelvo/common/core/errors.hpp"

#include <nanobind/stl/pair.h>

#include <cmath>
#include <string>

namespace kelvo::gnn {

namespace {

// Views an array as a table whose columns are its last axis, with all leading axes folded into
// rows. The array is kept beside the counts, and the callers below read its data pointer through
// this struct.
template <class T>
struct Rows {
	Dense<T> array;
	size_t rows = 0, cols = 0;
};

template <class T>
Dense<T> dense_of(nb::handle obj) {
	if constexpr (std::is_same_v<T, float>) {
		return f32_array(obj);
	} else {
		return f64_array(obj);
	}
}

template <class T>
Rows<T> rows_of(nb::handle obj) {
	Rows<T> r{dense_of<T>(obj)};
	r.cols = static_cast<size_t>(r.array.shape.back());
	// A last axis of length zero gives zero rows instead of a division by zero. Shape (2, 3, 4)
	// has size 24 and 4 columns, so 6 rows.
	r.rows = r.cols == 0 ? 0 : static_cast<size_t>(r.array.size) / r.cols;
	return r;
}

std::vector<size_t> sizes(const std::vector<int64_t> &shape) {
	return std::vector<size_t>(shape.begin(), shape.end());
}

template <class T>
nb::object softmax_as(nb::handle z) {
	Rows<T> in = rows_of<T>(z);
	T *out = nullptr;
	nb::object result = nb::cast(new_array<T>(sizes(in.array.shape), out));
	softmax_rows(in.array.data, in.rows, in.cols, out);
	return result;
}

template <class T>
std::pair<double, nb::object> cross_entropy_as(nb::handle logits, nb::handle targets) {
	Rows<T> z = rows_of<T>(logits);
	IndexArray y = i64_array(targets);
	// The length check lets cross_entropy_rows read one target per row without a bound of its own.
	if (z.array.shape.size() != 2 || y.shape.size() != 1 || static_cast<size_t>(y.size) != z.rows) {
		raise_error(PyExc_ValueError, "_cross_entropy takes logits (n, C) and n class indices.");
	}
	T *grad = nullptr;
	nb::object result = nb::cast(new_array<T>(sizes(z.array.shape), grad));
	double loss = cross_entropy_rows(z.array.data, z.rows, z.cols, y.data, grad);
	return {loss, result};
}

// The shapes must be equal, with no broadcasting: (n, 1) against (n) raises. One flat pass over
// both buffers then suffices.
template <class T>
std::pair<double, nb::object> mse_as(nb::handle pred, nb::handle target) {
	Rows<T> p = rows_of<T>(pred);
	Rows<T> y = rows_of<T>(target);
	if (p.array.shape != y.array.shape) {
		raise_error(PyExc_ValueError, "_mse: prediction and target must have one shape.");
	}
	T *grad = nullptr;
	nb::object result = nb::cast(new_array<T>(sizes(p.array.shape), grad));
	double loss = mse_values(p.array.data, y.array.data, p.rows * p.cols, grad);
	return {loss, result};
}

} // namespace

// Returns the mean loss over the rows and fills grad, which must hold rows * cols values. For one
// row with logits (0, 0) and target 0, softmax gives (0.5, 0.5), the loss is ln 2, about 0.693,
// and the gradient is (-0.5, 0.5).
template <class T>
double cross_entropy_rows(const T *z, size_t rows, size_t cols, const int64_t *targets, T *grad) {
	if (rows == 0) {
		raise_error(PyExc_ValueError, "_cross_entropy needs at least one row.");
	}
	// grad first holds the probabilities and is then turned into the gradient in place, so the
	// loss must read row[target] before 1 is subtracted from it.
	softmax_rows(z, rows, cols, grad);
	double loss = 0.0;
	for (size_t r = 0; r < rows; ++r) {
		int64_t target = targets[r];
		if (target < 0 || static_cast<size_t>(target) >= cols) {
			raise_error(PyExc_IndexError, "_cross_entropy: label " + std::to_string(target) + " of row " +
			                                  std::to_string(r) + " is not a class index below " +
			                                  std::to_string(cols) + ".");
		}
		T *row = grad + r * cols;
		// The floor keeps the logarithm finite when a probability underflows to 0; one row then
		// adds at most about 27.6.
		loss -= std::log(std::max(static_cast<double>(row[target]), 1e-12));
		row[target] -= T(1);
	}
	T n = static_cast<T>(rows);
	for (size_t i = 0; i < rows * cols; ++i) {
		grad[i] /= n;
	}
	return loss / static_cast<double>(rows);
}

// With pred (3, 1) and target (1, 1) the differences are (2, 0), the loss is 4 / 2 = 2, scale is 1
// and the gradient is (2, 0).
template <class T>
double mse_values(const T *pred, const T *target, size_t n, T *grad) {
	if (n == 0) {
		raise_error(PyExc_ValueError, "_mse needs at least one value.");
	}
	double loss = 0.0;
	T scale = static_cast<T>(2.0 / static_cast<double>(n));
	for (size_t i = 0; i < n; ++i) {
		T diff = pred[i] - target[i];
		// Squares are widened and summed in double, so float32 input does not lose small terms in
		// a long sum.
		loss += static_cast<double>(diff) * static_cast<double>(diff);
		grad[i] = scale * diff;
	}
	return loss / static_cast<double>(n);
}

// The template bodies live in this source file, so other files can link only against the types
// instantiated here.
template double cross_entropy_rows<float>(const float *, size_t, size_t, const int64_t *, float *);
template double cross_entropy_rows<double>(const double *, size_t, size_t, const int64_t *, double *);
template double mse_values<float>(const float *, const float *, size_t, float *);
template double mse_values<double>(const double *, const double *, size_t, double *);

nb::object softmax(nb::handle z) {
	return holds_f32(z) ? softmax_as<float>(z) : softmax_as<double>(z);
}

std::pair<double, nb::object> cross_entropy(nb::handle logits, nb::handle targets) {
	return holds_f32(logits) ? cross_entropy_as<float>(logits, targets) : cross_entropy_as<double>(logits, targets);
}

// The prediction alone picks the precision; the target is read in that same type.
std::pair<double, nb::object> mse(nb::handle pred, nb::handle target) {
	return holds_f32(pred) ? mse_as<float>(pred, target) : mse_as<double>(pred, target);
}

} // namespace kelvo::gnn
