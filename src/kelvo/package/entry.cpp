// kelvo_duckdb._entry: the two functions the package defines under its own name.
#include "kelvo/bindings/submodules.hpp"
#include "kelvo/core/module_attr.hpp"

namespace kelvo {

void bind_package_entry(nb::module_ &) {
	nb::module_ m = submodule("kelvo_duckdb._entry");
	m.def(
	    "Decimal",
	    [](nb::handle precision, nb::handle scale) {
		    // The class is looked up when Python calls the function, not when it is bound, so
		    // binding itself does not touch the types module.
		    return module_attr("kelvo_duckdb.types", "Number").attr("size")(precision, scale);
	    },
	    "precision"_a.none(), "scale"_a.none(),
	    "The name under which `vantorix.semantics` offers what this library calls `Number.size`.");
	m.def(
	    "path",
	    [](nb::args args) {
		    // Asks for the active model on each call; only positional arguments are accepted and
		    // passed on.
		    return call_module_function("kelvo_duckdb.query", "get_active_model").attr("path")(*args);
	    },
	    "Global path pattern helper using the active model context.");
}

} // namespace kelvo
