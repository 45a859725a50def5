/*
 * Walks outwards from the calling thread's current Python frame and reads the module name from a
 * frame's globals, with a missing frame or a non-string name giving an empty result.
 */
#include "kelvo/common/core/frames.hpp"

namespace kelvo {

nb::object python_frame(int back) {
	PyFrameObject *frame = PyEval_GetFrame(); // borrowed
	if (!frame) {
		return nb::none();
	}
	nb::object current = nb::borrow(reinterpret_cast<PyObject *>(frame));
	// Stepping past the outermost frame leaves None, which ends the loop early; a zero or negative
	// back returns the current frame.
	for (int i = 0; i < back && !current.is_none(); ++i) {
		PyFrameObject *outer = PyFrame_GetBack(reinterpret_cast<PyFrameObject *>(current.ptr())); // new ref
		current = outer ? nb::steal(reinterpret_cast<PyObject *>(outer)) : nb::none();
	}
	return current;
}

std::optional<std::string> frame_module_name(int back) {
	nb::object frame = python_frame(back);
	if (frame.is_none()) {
		return std::nullopt;
	}
	nb::object globals = nb::steal(PyFrame_GetGlobals(reinterpret_cast<PyFrameObject *>(frame.ptr())));
	PyObject *name = PyDict_GetItemString(globals.ptr(), "__name__"); // borrowed
	if (!name || !PyUnicode_Check(name)) {
		return std::nullopt;
	}
	return nb::cast<std::string>(nb::handle(name));
}

} // namespace kelvo
