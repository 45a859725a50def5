/*
 * Carries numeric data between Python and the C++ kernels. Inputs become typed contiguous views,
 * which share the caller's memory when type and layout already fit and otherwise hold a converted
 * copy. Results are numpy arrays whose buffer is freed by their owner, and frames are read through
 * pandas by column position. A per-thread worker count, set by ThreadBudget, tells parallel_rows
 * how far it may spread.
 */
#include "kelvo/reasoners/predictive/arrays.hpp"

#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/interp.hpp"

namespace kelvo::arrays {

nb::module_ numpy() {
	return nb::module_::import_("numpy");
}

nb::object numpy_asarray(nb::handle obj, const char *dtype) {
	return numpy().attr("asarray")(obj, "dtype"_a = dtype ? nb::object(nb::str(dtype)) : nb::none());
}

namespace {

template <class T>
Dense<T> dense(nb::handle obj, const char *dtype) {
	ReadView<T> view;
	// The array caster may convert here. Only when it cannot take the object at all, as with a
	// list, does numpy build an array first.
	if (!nb::try_cast(obj, view, true)) {
		view = nb::cast<ReadView<T>>(numpy_asarray(obj, dtype), true);
	}
	Dense<T> out{view, view.data(), {}, static_cast<int64_t>(view.size())};
	for (size_t d = 0; d < view.ndim(); ++d) {
		out.shape.push_back(static_cast<int64_t>(view.shape(d)));
	}
	// A plain number arrives with no axes but a size of 1, so it gets the shape {1} and callers
	// can read shape[0].
	if (out.shape.empty()) {
		out.shape.push_back(1);
	}
	return out;
}

} // namespace

Dense<float> f32_array(nb::handle obj) {
	return dense<float>(obj, "float32");
}

Dense<double> f64_array(nb::handle obj) {
	return dense<double>(obj, "float64");
}

Dense<bool> bool_array(nb::handle obj) {
	return dense<bool>(obj, "bool");
}

IndexArray i64_array(nb::handle obj) {
	return dense<int64_t>(obj, "int64");
}

bool holds_f32(nb::handle obj) {
	nb::ndarray<nb::device::cpu> any;
	// Conversion is off, so the answer concerns the object as it is and not what it could become.
	return nb::try_cast(obj, any, false) && any.dtype() == nb::dtype<float>();
}

Matrix f32_matrix(nb::handle obj, const char *what) {
	Dense<float> a = f32_array(obj);
	// Tests the view's own axis count, since `shape` is padded for a plain number; the message
	// likewise reports such a number as 1 dimension.
	if (a.array.ndim() != 2) {
		raise_error(PyExc_ValueError, std::string(what) + " must be a 2-D array of rows; got " +
		                                  std::to_string(std::max<size_t>(a.array.ndim(), 1)) + " dimension(s).");
	}
	return Matrix{a.array, a.data, a.shape[0], a.shape[1]};
}

nb::object pair_array(nb::handle pairs) {
	// The lists graph preparation writes hold tuples of plain integers: read those directly, since
	// numpy's own conversion inspects every element as a sequence.
	if (PyList_Check(pairs.ptr())) {
		Py_ssize_t n = PyList_GET_SIZE(pairs.ptr());
		int64_t *data = nullptr;
		I64Array out = new_array<int64_t>({static_cast<size_t>(n), 2}, data);
		bool plain = true;
		// Pairs are laid out row by row: [(0, 3), (1, 2)] fills data with 0, 3, 1, 2. At the first
		// element that does not fit, the half-filled array is dropped and numpy reads the whole
		// input instead.
		for (Py_ssize_t i = 0; i < n && plain; ++i) {
			PyObject *pair = PyList_GET_ITEM(pairs.ptr(), i);
			if (!PyTuple_CheckExact(pair) || PyTuple_GET_SIZE(pair) != 2) {
				plain = false;
				break;
			}
			for (Py_ssize_t end = 0; end < 2; ++end) {
				PyObject *v = PyTuple_GET_ITEM(pair, end);
				int overflow = 0;
				// The exact type test sends bools and numpy integers to numpy, as does a value
				// beyond 64 bits.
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
	nb::object arr = numpy_asarray(pairs, "int64");
	// numpy reads an empty list as shape (0,), so it is replaced to keep the second axis.
	if (nb::len(arr) == 0) {
		int64_t *none = nullptr;
		return new_i64({0, 2}, none);
	}
	return arr;
}

nb::ndarray<float, nb::c_contig, nb::device::cpu> writable_f32(nb::handle obj, const std::string &what) {
	nb::ndarray<float, nb::c_contig, nb::device::cpu> view;
	// Conversion stays off because a converted copy would take the writes and leave the caller's
	// array unchanged.
	if (!nb::try_cast(obj, view, false)) {
		raise_error(PyExc_TypeError, what + " must be a writable C-contiguous float32 array, updated in place; got " +
		                                 repr_text(obj) + ".");
	}
	return view;
}

F32Array new_f32(std::vector<size_t> shape, float *&data) {
	return new_array<float>(std::move(shape), data);
}

nb::object new_i64(std::vector<size_t> shape, int64_t *&data) {
	return nb::cast(new_array<int64_t>(std::move(shape), data));
}

nb::object new_bool(std::vector<size_t> shape, bool *&data) {
	return nb::cast(new_array<bool>(std::move(shape), data));
}

nb::object f32_view(float *data, std::vector<size_t> shape, nb::handle owner) {
	return nb::cast(F32Array(data, shape.size(), shape.data(), owner));
}

nb::object zeros_f32(std::vector<size_t> shape) {
	float *data = nullptr;
	return nb::cast(new_f32(std::move(shape), data));
}

nb::object float32_type() {
	return numpy().attr("float32");
}

nb::object default_rng(nb::handle seed) {
	return numpy().attr("random").attr("default_rng")(seed);
}

nb::module_ pandas() {
	return nb::module_::import_("pandas");
}

nb::object new_frame(nb::handle data, nb::handle columns) {
	nb::object frame = pandas().attr("DataFrame");
	// An invalid handle means the argument was omitted; None is still passed on to pandas.
	return columns.is_valid() ? frame(data, "columns"_a = columns) : frame(data);
}

nb::object new_series(nb::handle values, const char *dtype) {
	nb::object series = pandas().attr("Series");
	return dtype ? series(values, "dtype"_a = dtype) : series(values);
}

nb::list list_of(nb::handle values) {
	nb::object items = values.attr("tolist")();
	return PyList_CheckExact(items.ptr()) ? nb::borrow<nb::list>(items) : nb::list(items);
}

nb::object frame_columns(nb::handle frame) {
	return frame.attr("columns");
}

size_t frame_width(nb::handle frame) {
	return frame.is_none() ? 0 : nb::len(frame_columns(frame));
}

nb::object column_at(nb::handle frame, size_t at) {
	// This is iloc[:, at], so repeated column labels still give a single column.
	return frame.attr("iloc")[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), at)];
}

nb::list frame_column(nb::handle frame, size_t at) {
	return list_of(column_at(frame, at));
}

bool missing_value(nb::handle value) {
	return truthy(pandas().attr("isna")(value));
}

namespace {

// 0: no budget on this thread.
thread_local unsigned budget = 0;

} // namespace

unsigned worker_count() {
	return budget ? budget : vesk::thread_count(0);
}

// Saves the outer budget before replacing it, so budgets nest: 4, then 2 inside, then 4 again. The
// object must be destroyed on the thread that made it, and threads started meanwhile do not
// inherit the count.
ThreadBudget::ThreadBudget(int64_t requested) : previous_(budget) {
	budget = vesk::thread_count(requested);
}

ThreadBudget::~ThreadBudget() {
	budget = previous_;
}

int64_t sum_block_rows(int64_t row_cost) {
	constexpr int64_t kBlockWork = 1 << 16;
	// A row cost of 64 gives 65536 / 64 = 1024 rows; a cost of 1000 gives 65, which is raised to
	// 256.
	return std::max<int64_t>(256, kBlockWork / std::max<int64_t>(row_cost, 1));
}

} // namespace kelvo::arrays
