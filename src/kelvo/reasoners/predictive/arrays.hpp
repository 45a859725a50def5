#pragma once
// The array backend's buffers: float32 matrices shared with numpy, the row-parallel loop the hot
// kernels run on, and the columns of the split frames the backend reads.
#include "kelvo/common/core/python.hpp"
#include "vesk/common/threads.hpp"

#include <nanobind/ndarray.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace kelvo::arrays {

using F32Array = nb::ndarray<nb::numpy, float>;
using I64Array = nb::ndarray<nb::numpy, int64_t>;
template <class T>
using ReadView = nb::ndarray<const T, nb::c_contig, nb::device::cpu>;

// A read view of a C-contiguous array of T; `array` keeps the data alive while the view is used.
// A single number reads as one element of one axis, as numpy's contiguous form has it.
template <class T>
struct Dense {
	ReadView<T> array;
	const T *data = nullptr;
	std::vector<int64_t> shape;
	int64_t size = 0;
};

// `obj` as a C-contiguous array of T, converted only when it is not one already: a numpy array of
// another type or layout by the array caster, anything else (a list, a number) by numpy.
Dense<float> f32_array(nb::handle obj);
Dense<double> f64_array(nb::handle obj);
Dense<bool> bool_array(nb::handle obj);
using IndexArray = Dense<int64_t>;
IndexArray i64_array(nb::handle obj);
nb::module_ numpy();
// numpy.asarray(obj, dtype): numpy's own reading of a list or a number (no dtype: numpy's
// common type for its items).
nb::object numpy_asarray(nb::handle obj, const char *dtype = nullptr);
// Whether `obj` is already an array of float32 elements (a list is not).
bool holds_f32(nb::handle obj);

// A read view of a float32 C-contiguous matrix, the caller's own array when it had that layout.
struct Matrix {
	ReadView<float> array;
	const float *data = nullptr;
	int64_t rows = 0;
	int64_t cols = 0;
	bool valid() const {
		return array.is_valid();
	}
};

// A float32 matrix view of the 2-D `obj`; anything else is a ValueError naming `what`.
Matrix f32_matrix(nb::handle obj, const char *what);
// Edge pairs (a sequence of (source row, destination row)) as an int64 array of E rows; an empty
// sequence gives shape (0, 2). A list of tuples of plain integers is read without numpy.
nb::object pair_array(nb::handle pairs);

// A writable float32 array that numpy sees without a copy: the caller's own buffer, refused
// (TypeError naming `what`) unless it is float32, C-contiguous and writable.
nb::ndarray<float, nb::c_contig, nb::device::cpu> writable_f32(nb::handle obj, const std::string &what);

// A new zeroed numpy array whose memory C++ fills.
template <class T>
nb::ndarray<nb::numpy, T> new_array(const std::vector<size_t> &shape, T *&data) {
	size_t n = 1;
	for (size_t d : shape) {
		n *= d;
	}
	T *buffer = new T[std::max<size_t>(n, 1)]();
	nb::capsule owner(buffer, [](void *p) noexcept { delete[] static_cast<T *>(p); });
	data = buffer;
	return nb::ndarray<nb::numpy, T>(buffer, shape.size(), shape.data(), owner);
}
F32Array new_f32(std::vector<size_t> shape, float *&data);
nb::object new_i64(std::vector<size_t> shape, int64_t *&data);
nb::object new_bool(std::vector<size_t> shape, bool *&data);
// A new array of `shape` (by default one axis of every value) holding a copy of `values`.
template <class T>
nb::object array_copy(const std::vector<T> &values, const std::vector<size_t> &shape) {
	T *data = nullptr;
	nb::ndarray<nb::numpy, T> out = new_array<T>(shape, data);
	std::copy(values.begin(), values.end(), data);
	return nb::cast(out);
}
template <class T>
nb::object array_copy(const std::vector<T> &values) {
	return array_copy(values, {values.size()});
}
// A numpy view of a buffer `owner` keeps alive (a layer's parameter, say).
nb::object f32_view(float *data, std::vector<size_t> shape, nb::handle owner);

// numpy.zeros(shape, float32) as an object, for results the Python side fills or reads.
nb::object zeros_f32(std::vector<size_t> shape);
// numpy's float32 type, for the modules that name it.
nb::object float32_type();
// numpy's default generator seeded with `seed`: the draws of the weights and the noise.
nb::object default_rng(nb::handle seed);

nb::module_ pandas();
// pandas.DataFrame(data[, columns=columns]) and pandas.Series(values[, dtype=dtype]).
nb::object new_frame(nb::handle data, nb::handle columns = nb::handle());
nb::object new_series(nb::handle values, const char *dtype = nullptr);
// A Series' or array's values as a plain list.
nb::list list_of(nb::handle values);
// A frame's column labels, and their number (0 for None).
nb::object frame_columns(nb::handle frame);
size_t frame_width(nb::handle frame);
// Column `at` of a frame by position, and its values as a plain list in row order; pandas' own
// IndexError when there is no such column.
nb::object column_at(nb::handle frame, size_t at);
nb::list frame_column(nb::handle frame, size_t at);
// Whether one value of a split is missing, by pandas' own test (None, NaN, NA and NaT).
bool missing_value(nb::handle value);

// The threads the kernels run on, on the calling thread: the count the current run was given (a
// ThreadBudget), else every core, by the project's thread policy (vesk/common/threads.hpp).
unsigned worker_count();

// The count a run was given, for the kernels it runs on this thread while the budget lives;
// `requested` <= 0 means every core.
class ThreadBudget {
public:
	explicit ThreadBudget(int64_t requested);
	~ThreadBudget();
	ThreadBudget(const ThreadBudget &) = delete;
	ThreadBudget &operator=(const ThreadBudget &) = delete;

private:
	unsigned previous_;
};

// Runs fn(begin, end) over [0, n) split into contiguous chunks on up to worker_count() threads,
// the calling thread taking the first; a thread the system refuses leaves its chunks to the ones
// that run. `row_cost` is the work of one row, so small inputs stay on one thread. fn must not
// touch Python, and each row's result must not depend on the chunk it falls in.
template <class F>
void parallel_rows(int64_t n, int64_t row_cost, F &&fn) {
	constexpr int64_t kWorkPerThread = 1 << 15;
	int64_t want = std::max<int64_t>(1, (n * std::max<int64_t>(row_cost, 1)) / kWorkPerThread);
	int64_t threads = std::min<int64_t>({want, static_cast<int64_t>(worker_count()), std::max<int64_t>(n, 1)});
	if (threads <= 1) {
		fn(int64_t{0}, n);
		return;
	}
	int64_t chunk = (n + threads - 1) / threads;
	std::atomic<int64_t> next{0};
	auto work = [&] {
		for (int64_t c = next.fetch_add(1); c < threads; c = next.fetch_add(1)) {
			int64_t begin = std::min(n, c * chunk);
			fn(begin, std::min(n, begin + chunk));
		}
	};
	std::vector<std::thread> pool;
	pool.reserve(static_cast<size_t>(threads - 1));
	vesk::start_threads(pool, static_cast<unsigned>(threads - 1), [&](unsigned) { return std::thread(work); });
	work();
	for (auto &worker : pool) {
		worker.join();
	}
}

// The rows of one block of a sum over rows: fixed by the work of a row alone, so a sum taken per
// block and then over the blocks in order gives the same bits at any thread count.
int64_t sum_block_rows(int64_t row_cost);

// Runs fn(block, begin, end) for the blocks of `block_rows` rows of [0, n), spread over the
// threads as parallel_rows spreads chunks.
template <class F>
void parallel_blocks(int64_t n, int64_t block_rows, int64_t row_cost, F &&fn) {
	int64_t blocks = (n + block_rows - 1) / block_rows;
	parallel_rows(blocks, block_rows * std::max<int64_t>(row_cost, 1), [&](int64_t first, int64_t last) {
		for (int64_t b = first; b < last; ++b) {
			fn(b, b * block_rows, std::min(n, (b + 1) * block_rows));
		}
	});
}

} // namespace kelvo::arrays
