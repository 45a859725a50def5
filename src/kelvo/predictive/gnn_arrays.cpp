/*
 * Converts Python data into typed numpy buffers that C++ can read or fill, and holds the
 * per-thread worker limit that parallel_rows asks for through worker_count. Raw pointers handed
 * out here stay valid only while the array or owner beside them is alive.
 */
#include "kelvo/predictive/gnn_arrays.hpp"

#include "kelvo/core/errors.hpp"
#include "kelvo/core/interp.hpp"

namespace kelvo::gnn {

namespace {

nb::object numpy() {
	return nb::module_::import_("numpy");
}

// An empty shape gives 1, the size of a scalar, and a zero in any dimension gives 0.
size_t element_count(const std::vector<size_t> &shape) {
	size_t n = 1;
	for (size_t d : shape) {
		n *= d;
	}
	return n;
}

template <class T>
nb::ndarray<nb::numpy, T> owned_array(std::vector<size_t> shape, T *&data) {
	size_t n = element_count(shape);
	// At least one element is allocated, so `data` points at real storage even for an empty shape;
	// the trailing parentheses zero it.
	T *buffer = new T[std::max<size_t>(n, 1)]();
	// The capsule frees the buffer once the last array using it is gone.
	nb::capsule owner(buffer, [](void *p) noexcept { delete[] static_cast<T *>(p); });
	data = buffer;
	return nb::ndarray<nb::numpy, T>(buffer, shape.size(), shape.data(), owner);
}

} // namespace

Matrix f32_matrix(nb::handle obj, const char *what) {
	nb::object arr = numpy().attr("ascontiguousarray")(obj, "dtype"_a = numpy().attr("float32"));
	// The false forbids nanobind a conversion of its own, so the view points into `arr`, which the
	// returned Matrix keeps alive.
	auto view = nb::cast<nb::ndarray<const float, nb::c_contig, nb::device::cpu>>(arr, false);
	if (view.ndim() != 2) {
		raise_error(PyExc_ValueError, std::string(what) + " must be a 2-D array of rows; got " +
		                                  std::to_string(view.ndim()) + " dimension(s).");
	}
	return Matrix{arr, view.data(), static_cast<int64_t>(view.shape(0)), static_cast<int64_t>(view.shape(1))};
}

IndexArray i64_array(nb::handle obj, const char *what) {
	nb::object arr = numpy().attr("ascontiguousarray")(obj, "dtype"_a = numpy().attr("int64"));
	auto view = nb::cast<nb::ndarray<const int64_t, nb::c_contig, nb::device::cpu>>(arr, false);
	// Any number of dimensions is accepted: a (2, 5) array gives size 10 and shape {2, 5}.
	IndexArray out{arr, view.data(), {}, static_cast<int64_t>(view.size())};
	for (size_t d = 0; d < view.ndim(); ++d) {
		out.shape.push_back(static_cast<int64_t>(view.shape(d)));
	}
	return out;
}

nb::object pair_array(nb::handle pairs) {
	// The lists graph preparation writes hold tuples of plain integers: read those directly, since
	// numpy's own conversion inspects every element as a sequence.
	if (PyList_Check(pairs.ptr())) {
		Py_ssize_t n = PyList_GET_SIZE(pairs.ptr());
		int64_t *data = nullptr;
		I64Array out = owned_array<int64_t>({static_cast<size_t>(n), 2}, data);
		bool plain = true;
		for (Py_ssize_t i = 0; i < n && plain; ++i) {
			PyObject *pair = PyList_GET_ITEM(pairs.ptr(), i);
			// One item of another form drops the partly filled buffer and sends the whole input to
			// numpy.
			if (!PyTuple_CheckExact(pair) || PyTuple_GET_SIZE(pair) != 2) {
				plain = false;
				break;
			}
			for (Py_ssize_t end = 0; end < 2; ++end) {
				PyObject *v = PyTuple_GET_ITEM(pair, end);
				int overflow = 0;
				// Bools and numpy integers fail the exact test. The overflow flag, not the value,
				// marks a number outside int64, so a real -1 is kept.
				long long x = PyLong_CheckExact(v) ? PyLong_AsLongLongAndOverflow(v, &overflow) : 0;
				if (!PyLong_CheckExact(v) || overflow != 0) {
					plain = false;
					break;
				}
				data[2 * i + end] = x;
			}
		}
		if (plain) {
			return nb::cast(out);
		}
	}
	nb::object arr = numpy().attr("asarray")(pairs, "dtype"_a = numpy().attr("int64"));
	// Other empty input, such as (), would have shape (0,); callers get (0, 2) instead.
	return nb::len(arr) == 0 ? numpy().attr("zeros")(nb::make_tuple(0, 2), "dtype"_a = numpy().attr("int64")) : arr;
}

nb::ndarray<float, nb::c_contig, nb::device::cpu> writable_f32(nb::handle obj, const std::string &what) {
	nb::ndarray<float, nb::c_contig, nb::device::cpu> view;
	// Conversion is off because it would make a copy, and updates would then miss the caller's
	// array.
	if (!nb::try_cast(obj, view, false)) {
		raise_error(PyExc_TypeError, what + " must be a writable C-contiguous float32 array, updated in place; got " +
		                                 repr_text(obj) + ".");
	}
	return view;
}

F32Array new_f32(std::vector<size_t> shape, float *&data) {
	return owned_array<float>(std::move(shape), data);
}

nb::object new_bool(std::vector<size_t> shape, bool *&data) {
	return nb::cast(owned_array<bool>(std::move(shape), data));
}

nb::object f32_view(float *data, std::vector<size_t> shape, nb::handle owner) {
	return nb::cast(F32Array(data, shape.size(), shape.data(), owner));
}

nb::object zeros_f32(std::vector<size_t> shape) {
	float *data = nullptr;
	return nb::cast(new_f32(std::move(shape), data));
}

namespace {

// 0: no budget on this thread.
thread_local unsigned budget = 0;

} // namespace

unsigned worker_count() {
	return budget ? budget : vesk::thread_count(0);
}

// Saving the earlier value lets budgets nest: an inner one ends by restoring the outer one. It
// must end on the thread that made it.
ThreadBudget::ThreadBudget(int64_t requested) : previous_(budget) {
	budget = vesk::thread_count(requested);
}

ThreadBudget::~ThreadBudget() {
	budget = previous_;
}

int64_t sum_block_rows(int64_t row_cost) {
	constexpr int64_t kBlockWork = 1 << 16;
	// Costlier rows give smaller blocks, down to 256 rows: cost 64 gives 1024, while cost 1000
	// would give 65 and is raised to 256. A cost of 0 counts as 1.
	return std::max<int64_t>(256, kBlockWork / std::max<int64_t>(row_cost, 1));
}

} // namespace kelvo::gnn
