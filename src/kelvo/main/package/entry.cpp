// kelvo_duckdb._entry: the two functions the package defines under its own name.
#include "kelvo/common/core/submodules.hpp"
#include "kelvo/language/query/active_model.hpp"
#include "kelvo/language/types/types.hpp"
#include "kelvo/main/package/binders.hpp"

namespace kelvo {

void bind_package_entry(nb::module_ &) {
	nb::module_ m = submodule("kelvo_duckdb._entry");
	m.def("Decimal", &number_size, "precision"_a.none(), "scale"_a.none(),
	      "The name under which `vantorix.semantics` offers what this library calls `Number.size`.");
	m.def(
	    "path", [](nb::args args) { return get_active_model().attr("path")(*args); },
	    "Global path pattern helper using the active model context.");
}

} // namespace kelvo
