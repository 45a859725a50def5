// What the facade's standard-library package walks: every submodule of a package, whether a file
// beside its __init__ or a module of this library registered under its name.
#include "kelvo/common/core/submodules.hpp"
#include "kelvo/modelling/surface/binders.hpp"

#include <set>
#include <string>

namespace kelvo {

namespace {

// pkgutil's records over the package's search path, then one for each registered module it did not
// report, each name once.
nb::list iter_submodules(nb::handle package) {
	nb::module_ pkgutil = nb::module_::import_("pkgutil");
	nb::list records;
	std::set<std::string> seen;
	for (nb::handle info : pkgutil.attr("iter_modules")(package.attr("__path__"))) {
		if (seen.insert(nb::cast<std::string>(info.attr("name"))).second) {
			records.append(info);
		}
	}
	nb::object record = pkgutil.attr("ModuleInfo");
	for (const auto &[name, is_package] : registered_children(nb::cast<std::string>(package.attr("__name__")))) {
		if (seen.insert(name).second) {
			records.append(record(module_finder(), name, nb::bool_(is_package)));
		}
	}
	return records;
}

} // namespace

void bind_facade_support(nb::module_ &) {
	submodule("kelvo_duckdb._facade").def("iter_submodules", &iter_submodules, "package"_a.none());
}

} // namespace kelvo
