/*
 * Keeps deep recursion from exhausting the C stack, both while walking a tree and while destroying
 * one. The two guards count their levels per thread and raise RecursionError instead of entering a
 * level too many; WalkGuard also compares the current stack address with a floor computed once per
 * thread. release_deferred limits nested destructors by parking references in a thread-local list
 * that the outermost call empties.
 */
#include "kelvo/common/core/recursion.hpp"

#include <algorithm>
#include <cstdint>

#if defined(__linux__) || defined(__APPLE__)
#include <pthread.h>
#endif

namespace kelvo {

namespace {
constexpr int kMaxNestedReleases = 64;
thread_local int release_depth = 0;
thread_local std::vector<PyObject *> parked;

// Headroom left for raising the RecursionError and unwinding through the interpreter.
constexpr std::uintptr_t kStackReserve = 256 * 1024;

// Lowest stack address a walk may reach, or 0 when it is unknown, which turns the address check
// off. An 8 MiB stack leaves 7.75 MiB above the floor.
std::uintptr_t stack_floor() {
#if defined(__linux__) && !defined(__EMSCRIPTEN__)
	pthread_attr_t attr;
	if (pthread_getattr_np(pthread_self(), &attr) != 0) {
		return 0;
	}
	void *low = nullptr;
	size_t size = 0;
	int rc = pthread_attr_getstack(&attr, &low, &size);
	pthread_attr_destroy(&attr);
	return rc == 0 ? reinterpret_cast<std::uintptr_t>(low) + kStackReserve : 0;
#elif defined(__APPLE__)
	auto top = reinterpret_cast<std::uintptr_t>(pthread_get_stackaddr_np(pthread_self()));
	return top - pthread_get_stacksize_np(pthread_self()) + kStackReserve;
#else
	return 0;
#endif
}

thread_local const std::uintptr_t tls_stack_floor = stack_floor();

const char *checked_stack(const char *where) {
	char marker = 0;
	if (tls_stack_floor != 0 && reinterpret_cast<std::uintptr_t>(&marker) < tls_stack_floor) {
		PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
		throw nb::python_error();
	}
	return where;
}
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
	// Counted last: a constructor that throws never gets its destructor run, so a refused level
	// must leave depth_ as it was.
	++depth_;
}

thread_local int WalkGuard::depth_ = 0;

// A bound past any tree a program builds, for platforms whose stack the check cannot read.
constexpr int kMaxWalkDepth = 200000;

WalkGuard::WalkGuard(const char *where) {
	checked_stack(where);
	if (depth_ >= std::max(kMaxWalkDepth, Py_GetRecursionLimit())) {
		PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
		throw nb::python_error();
	}
	++depth_;
}

void release_deferred(nb::object &&ref) {
	PyObject *obj = ref.release().ptr();
	if (!obj) {
		return;
	}
	// Calls nested 1 to 64 deep release directly; the 65th parks its reference.
	if (release_depth >= kMaxNestedReleases) {
		parked.push_back(obj);
		return;
	}
	++release_depth;
	Py_DECREF(obj);
	// Only the outermost call drains. release_depth is still 1 here, so destructors started by the
	// loop nest from 2 again and may park more, which the loop then picks up.
	if (release_depth == 1) {
		while (!parked.empty()) {
			PyObject *next = parked.back();
			parked.pop_back();
			Py_DECREF(next);
		}
	}
	--release_depth;
}

} // namespace kelvo
