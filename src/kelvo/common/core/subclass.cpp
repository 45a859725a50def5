/*
 * Creates a Python class by calling type(name, (base,), namespace_), after writing __module__ and
 * __qualname__ into the caller's own dict.
 */
#include "kelvo/common/core/subclass.hpp"

namespace kelvo {

nb::object make_subclass(const char *name, nb::handle base, nb::dict namespace_, const char *module) {
	namespace_["__module__"] = module;
	namespace_["__qualname__"] = name;
	nb::object type = nb::borrow(reinterpret_cast<PyObject *>(&PyType_Type));
	return type(name, nb::make_tuple(base), namespace_);
}

} // namespace kelvo
