#pragma once
#include "kelvo/common/core/python.hpp"

namespace kelvo {

// The current value of `module.name`, imported and looked up at call time, so that a function
// a caller replaced on its module is the one used.
nb::object module_attr(const char *module, const char *name);

template <class... Args>
nb::object call_module_function(const char *module, const char *name, Args &&...args) {
	return module_attr(module, name)(std::forward<Args>(args)...);
}

} // namespace kelvo
