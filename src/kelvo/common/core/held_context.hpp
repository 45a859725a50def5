#pragma once
// Holds a Python context manager (a lock) for a C++ scope, left also on the way out of an error.
#include "kelvo/common/core/python.hpp"

namespace kelvo {

class HeldContext {
public:
	explicit HeldContext(nb::object cm) : cm_(std::move(cm)) {
		cm_.attr("__enter__")();
	}
	~HeldContext() {
		PyObject *type, *value, *trace;
		PyErr_Fetch(&type, &value, &trace);
		PyObject *done = PyObject_CallMethod(cm_.ptr(), "__exit__", "OOO", Py_None, Py_None, Py_None);
		Py_XDECREF(done);
		if (!done) {
			PyErr_WriteUnraisable(cm_.ptr());
		}
		PyErr_Restore(type, value, trace);
	}
	HeldContext(const HeldContext &) = delete;
	HeldContext &operator=(const HeldContext &) = delete;

private:
	nb::object cm_;
};

} // namespace kelvo
