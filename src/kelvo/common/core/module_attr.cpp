#include "kelvo/common/core/module_attr.hpp"

namespace kelvo {

// A module already in sys.modules is taken from there: the full import protocol costs more than
// the call it precedes. Anything else (absent, or None to make its import fail) is imported.
nb::object module_attr(const char *module, const char *name) {
	PyObject *loaded = PyImport_GetModule(nb::str(module).ptr()); // new reference or NULL
	if (!loaded && PyErr_Occurred()) {
		throw nb::python_error();
	}
	nb::object mod = nb::steal(loaded);
	if (!mod.is_valid() || mod.is_none()) {
		mod = nb::module_::import_(module);
	}
	return mod.attr(name);
}

} // namespace kelvo
