#pragma once
// The array backend's buffers: float32 matrices shared with numpy, and the row-parallel loop the
// hot kernels run on.
#include "kelvo/core/python.hpp"

#include <nanobind/ndarray.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace kelvo::gnn {

using F32Array = nb::ndarray<nb::numpy, float>;
using I64Array = nb::ndarray<nb::numpy, int64_t>;

// A read view of a float32 C-contiguous matrix. `owner` is the converted array (the caller's own
// when it already had that layout), kept alive while the view is used.
struct Matrix {
	nb::object owner;
	const float *data = nullptr;
	int64_t rows = 0;
	int64_t cols = 0;
};

// A float32 matrix view of the 2-D `obj`, converting only when it is not float32 C-contiguous
// already; anything else is a ValueError naming `what`.
Matrix f32_matrix(nb::handle obj, const char *what);
// The int64 C-contiguous form of `obj` with its elements.
struct IndexArray {
	nb::object owner;
	const int64_t *data = nullptr;
	std::vector<int64_t> shape;
	int64_t size = 0;
};
IndexArray i64_array(nb::handle obj, const char *what);

// A writable float32 array that numpy sees without a copy: the caller's own buffer, refused
// (TypeError naming `what`) unless it is float32, C-contiguous and writable.
nb::ndarray<float, nb::c_contig, nb::device::cpu> writable_f32(nb::handle obj, const std::string &what);

// New zeroed numpy arrays whose memory C++ fills.
F32Array new_f32(std::vector<size_t> shape, float *&data);
nb::object new_bool(std::vector<size_t> shape, bool *&data);
// A numpy view of a buffer `owner` keeps alive (a layer's parameter, say).
nb::object f32_view(float *data, std::vector<size_t> shape, nb::handle owner);

// numpy.zeros(shape, float32) as an object, for results the Python side fills or reads.
nb::object zeros_f32(std::vector<size_t> shape);

// Runs fn(begin, end) over [0, n) split into contiguous chunks on up to the machine's cores, the
// calling thread taking the first. `row_cost` is the work of one row, so small inputs stay on
// one thread. fn must not touch Python.
unsigned worker_count();
template <class F>
void parallel_rows(int64_t n, int64_t row_cost, F &&fn) {
	constexpr int64_t kWorkPerThread = 1 << 15;
	int64_t want = std::max<int64_t>(1, (n * std::max<int64_t>(row_cost, 1)) / kWorkPerThread);
	int64_t threads = std::min<int64_t>({want, static_cast<int64_t>(worker_count()), std::max<int64_t>(n, 1)});
	if (threads <= 1) {
		fn(int64_t{0}, n);
		return;
	}
	std::vector<std::thread> pool;
	pool.reserve(static_cast<size_t>(threads - 1));
	int64_t chunk = (n + threads - 1) / threads;
	for (int64_t t = 1; t < threads; ++t) {
		int64_t begin = std::min(n, t * chunk);
		int64_t end = std::min(n, begin + chunk);
		pool.emplace_back([&fn, begin, end] { fn(begin, end); });
	}
	fn(int64_t{0}, std::min(n, chunk));
	for (auto &worker : pool) {
		worker.join();
	}
}

} // namespace kelvo::gnn
