#pragma once
#include "kelvo/common/core/python.hpp"

#include <string>

namespace kelvo {

// Raise a Python exception of exactly `type` with one string argument.
[[noreturn]] void raise_error(nb::handle type, const std::string &message);

// KeyError whose only argument is the key itself (a tuple key stays one argument).
[[noreturn]] void raise_key_error(nb::handle key);

// Raise `type(message)` with `cause` as its __cause__ (Python's `raise ... from cause`).
[[noreturn]] void raise_from(nb::python_error &cause, nb::handle type, const std::string &message);

// An "ordinary" exception is one of the Exception family; interrupts and exits are not.
bool is_ordinary(const nb::python_error &error);

// Runs `body`; an ordinary Python exception goes to `on_error`, anything else propagates.
// C++ exceptions are translated to their Python form first so both paths see one kind.
template <class Body, class OnError>
void guard_ordinary(Body &&body, OnError &&on_error) {
	try {
		body();
	} catch (nb::python_error &e) {
		if (!is_ordinary(e)) {
			throw;
		}
		on_error(e);
	}
}

// The text of a caught exception, as str(exc) gives it.
std::string error_text(const nb::python_error &error);

} // namespace kelvo
