#include "kelvo/core/python_functions.hpp"

#include <nanobind/eval.h>
#include <string>

namespace kelvo {

void define_python_function(nb::module_ &module, const char *name, const char *params, const char *call,
                            nb::object impl, const char *doc) {
	nb::dict scope;
	scope["__builtins__"] = nb::module_::import_("builtins");
	scope["__name__"] = module.attr("__name__");
	scope["_impl"] = std::move(impl);
	std::string code = std::string("def ") + name + "(" + params + "):\n    return _impl(" + call + ")\n";
	nb::exec(nb::str(code.c_str(), code.size()), scope);
	nb::object fn = scope[name];
	fn.attr("__doc__") = doc ? nb::object(nb::str(doc)) : nb::none();
	module.attr(name) = fn;
}

} // namespace kelvo
