/*
 * Bounds native recursion per thread, and flattens the release of deeply nested objects so that it
 * cannot exhaust the C stack.
 */
#include "kelvo/core/recursion.hpp"

namespace kelvo {

namespace {
constexpr int kMaxNestedReleases = 64;
thread_local int release_depth = 0;
thread_local std::vector<PyObject *> parked;
} // namespace

thread_local int RecursionGuard::depth_ = 0;

RecursionGuard::RecursionGuard(const char *where) {
	if (depth_ >= Py_GetRecursionLimit()) {
		PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
		throw nb::python_error();
	}
	if (Py_EnterRecursiveCall(where) != 0) {
		throw nb::python_error();
	}
	// Counted last: a throwing constructor runs no destructor to undo it.
	++depth_;
}

void release_deferred(nb::object &&ref) {
	PyObject *obj = ref.release().ptr();
	if (!obj) {
		return;
	}
	if (release_depth >= kMaxNestedReleases) {
		parked.push_back(obj);
		return;
	}
	++release_depth;
	Py_DECREF(obj);
	if (release_depth == 1) {
		// Only the outermost release drains. Popping comes before the decref, which may park more
		// objects.
		while (!parked.empty()) {
			PyObject *next = parked.back();
			parked.pop_back();
			Py_DECREF(next);
		}
	}
	--release_depth;
}

} // namespace kelvo
