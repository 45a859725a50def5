/*
 * Builds Python functions from source text, so a native callable can be given a Python signature
 * with named and default parameters.
 */
#include "kelvo/core/python_functions.hpp"

#include <nanobind/eval.h>
#include <string>

namespace kelvo {

nb::object make_python_function(const char *name, const std::string &params, const std::string &body, nb::dict scope,
                                const char *doc) {
	scope["__builtins__"] = nb::module_::import_("builtins");
	// The body must be one expression: f, "a, b=1" and "_impl(a, b)" give "def f(a, b=1):", then
	// "return _impl(a, b)".
	std::string code = std::string("def ") + name + "(" + params + "):\n    return " + body + "\n";
	nb::exec(nb::str(code.c_str(), code.size()), scope);
	nb::object fn = scope[name];
	fn.attr("__doc__") = doc ? nb::object(nb::str(doc)) : nb::none();
	return fn;
}

void define_python_function(nb::module_ &module, const char *name, const char *params, const char *call,
                            nb::object impl, const char *doc) {
	nb::dict scope;
	scope["__name__"] = module.attr("__name__");
	// The scope becomes the function's globals, which keep the callable alive.
	scope["_impl"] = std::move(impl);
	module.attr(name) = make_python_function(name, params, std::string("_impl(") + call + ")", scope, doc);
}

} // namespace kelvo
