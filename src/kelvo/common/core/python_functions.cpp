/*
 * Builds a Python def from strings, executes it in a fresh dict and takes the resulting function
 * out of that dict, which lives on as the function's globals.
 */
#include "kelvo/common/core/python_functions.hpp"

#include <nanobind/eval.h>
#include <string>

namespace kelvo {

nb::object python_function(nb::handle module_name, const char *name, const char *params, const char *call,
                           nb::object impl, const char *doc) {
	nb::dict scope;
	scope["__builtins__"] = nb::module_::import_("builtins");
	scope["__name__"] = module_name;
	scope["_impl"] = std::move(impl);
	// With name "f", params "a, b=1" and call "a, b" this is "def f(a, b=1):" over "return
	// _impl(a, b)". The pieces go in as they are, so each must be valid Python.
	std::string code = std::string("def ") + name + "(" + params + "):\n    return _impl(" + call + ")\n";
	nb::exec(nb::str(code.c_str(), code.size()), scope);
	nb::object fn = scope[name];
	fn.attr("__doc__") = doc ? nb::object(nb::str(doc)) : nb::none();
	return fn;
}

void define_python_function(nb::module_ &module, const char *name, const char *params, const char *call,
                            nb::object impl, const char *doc) {
	module.attr(name) = python_function(module.attr("__name__"), name, params, call, std::move(impl), doc);
}

} // namespace kelvo
