/*
 * Looks up a Python function by module and name, with a soft and a raising answer for a missing
 * one.
 */
#include "kelvo/run/late_bound.hpp"

#include "kelvo/core/errors.hpp"
#include "kelvo/core/module_attr.hpp"

#include <string>

namespace kelvo {

nb::object optional_function(const char *module, const char *name) {
	try {
		return module_attr(module, name);
	} catch (nb::python_error &e) {
		// Only these two count as absence; other Python errors go on to the caller.
		if (e.matches(PyExc_ImportError) || e.matches(PyExc_AttributeError)) {
			return nb::object();
		}
		throw;
	}
}

nb::object required_function(const char *module, const char *name, const char *what) {
	nb::object fn = optional_function(module, name);
	if (!fn.is_valid()) {
		raise_error(PyExc_RuntimeError, std::string("vesk: this build cannot ") + what);
	}
	return fn;
}

} // namespace kelvo
