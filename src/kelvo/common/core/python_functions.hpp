#pragma once
// Public functions are ordinary interpreter functions whose body hands the call to
// C++: their signatures, keyword rules, the TypeErrors of a bad call and their docstrings are then
// exactly the interpreter's own, which a compiled function cannot give (its __doc__ carries its
// signature).
#include "kelvo/common/core/python.hpp"

namespace kelvo {

// Defines `def <name>(<params>): return _impl(<call>)` in `module`, `_impl` being `impl`, with
// `doc` as its docstring (none when null). The function's globals are its own, so the module
// gains no name but the function's.
void define_python_function(nb::module_ &module, const char *name, const char *params, const char *call,
                            nb::object impl, const char *doc);
// The same function, returned instead of stored, as if defined in the module named `module_name`
// (a method body for a class made at run time, say).
nb::object python_function(nb::handle module_name, const char *name, const char *params, const char *call,
                           nb::object impl, const char *doc);

} // namespace kelvo
