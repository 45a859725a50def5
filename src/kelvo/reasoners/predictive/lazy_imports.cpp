/*
 * Resolves a name through a table of deferred imports: lazy_attr reads the module's own attribute
 * first, and on a miss lazy_getattr imports the name's home and stores the result on the module.
 */
#include "kelvo/reasoners/predictive/lazy_imports.hpp"

#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/submodules.hpp"

#include <string>

namespace kelvo::predictive {

nb::object lazy_getattr(const char *module, std::span<const LazyImport> imports, nb::str name) {
	std::string_view wanted(name.c_str());
	for (const LazyImport &imp : imports) {
		if (imp.name == wanted) {
			nb::object home;
			try {
				home = nb::module_::import_(imp.home);
			} catch (nb::python_error &e) {
				// ImportError, with its subclass ModuleNotFoundError, is translated; other errors
				// raised while the home loads pass through unchanged.
				if (!e.matches(PyExc_ImportError)) {
					throw;
				}
				// A name the module cannot give is an AttributeError, so getattr with a default works.
				raise_from(e, PyExc_AttributeError,
				           std::string("module '") + module + "' cannot give '" + std::string(wanted) +
				               "': " + imp.home + " does not import");
			}
			nb::object value = imp.attr ? nb::object(home.attr(imp.attr)) : home;
			// Once stored, the value is an ordinary attribute, so lazy_attr finds it without the
			// table, and a value set there by other means wins too.
			submodule(module).attr(name) = value;
			return value;
		}
	}
	raise_error(PyExc_AttributeError,
	            std::string("module '") + module + "' has no attribute '" + std::string(wanted) + "'");
}

nb::object lazy_attr(const char *module, std::span<const LazyImport> imports, const char *name) {
	nb::object found = generic_attr_opt(submodule(module), name);
	return found.is_valid() ? found : lazy_getattr(module, imports, nb::str(name));
}

} // namespace kelvo::predictive
