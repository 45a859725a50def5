#include "kelvo/common/core/errors.hpp"

namespace kelvo {

void raise_error(nb::handle type, const std::string &message) {
	PyErr_SetString(type.ptr(), message.c_str());
	throw nb::python_error();
}

void raise_key_error(nb::handle key) {
	// An exception instance, not the bare key: PyErr_SetObject would unpack a tuple key.
	nb::object exc = nb::handle(PyExc_KeyError)(key);
	PyErr_SetObject(PyExc_KeyError, exc.ptr());
	throw nb::python_error();
}

void raise_from(nb::python_error &cause, nb::handle type, const std::string &message) {
	nb::raise_from(cause, type, "%s", message.c_str());
}

bool is_ordinary(const nb::python_error &error) {
	return error.matches(PyExc_Exception);
}

std::string error_text(const nb::python_error &error) {
	return nb::cast<std::string>(nb::str(error.value()));
}

} // namespace kelvo
