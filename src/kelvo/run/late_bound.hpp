#pragma once
// Functions of subsystems that arrive as modules of their own, looked up when they are called.
#include "kelvo/core/python.hpp"

namespace kelvo {

// module.name, or an invalid object when the module or the name does not exist (yet).
nb::object optional_function(const char *module, const char *name);

// module.name; RuntimeError "vesk: this build cannot <what>" when it does not exist.
nb::object required_function(const char *module, const char *name, const char *what);

} // namespace kelvo
