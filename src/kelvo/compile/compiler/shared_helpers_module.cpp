// The rest of kelvo_duckdb.compiler.utils: the functions of compile/trees/shared_helpers.hpp and the
// table-and-alias pair.
#include "kelvo/common/core/submodules.hpp"
#include "kelvo/compile/compiler/binders.hpp"
#include "kelvo/compile/trees/shared_helpers.hpp"

namespace kelvo {

void bind_shared_helpers(nb::module_ &) {
	nb::module_ m = submodule("kelvo_duckdb.compiler.utils");
	// Both __str__ and __repr__ go through get_table_name_with_alias, so a wrapper prints exactly
	// what the module function returns for it.
	auto text = [](nb::handle self) { return get_table_name_with_alias(self); };
	nb::class_<AliasWrapper>(m, "AliasWrapper")
	    .def(nb::init<nb::object, nb::object>(), "table_name"_a.none(), "alias"_a.none())
	    .def_rw("table_name", &AliasWrapper::table_name, nb::arg("value").none())
	    .def_rw("alias", &AliasWrapper::alias, nb::arg("value").none())
	    .def("__str__", text)
	    .def("__repr__", text)
	    .def(
	        "__eq__",
	        [](AliasWrapper &w, nb::handle other) -> nb::object {
		        // Any other type gets a plain False rather than NotImplemented, so Python does not
		        // go on to ask the other operand.
		        if (!nb::isinstance<AliasWrapper>(other)) {
			        return nb::bool_(false);
		        }
		        auto &o = nb::cast<AliasWrapper &>(other);
		        // The same two fields feed __hash__ below; change both together, or equal wrappers
		        // could hash apart.
		        return nb::bool_(w.table_name.equal(o.table_name) && w.alias.equal(o.alias));
	        },
	        nb::arg("other").none())
	    .def("__hash__", [](AliasWrapper &w) { return nb::hash(nb::make_tuple(w.table_name, w.alias)); });
	m.def("get_table_name_with_alias", &get_table_name_with_alias, "var"_a.none());
	m.def("get_canonical_str", &get_canonical_str, "node"_a.none());
	m.def("is_constant_val", &is_constant_val, "node"_a.none());
	m.def("get_projection_columns", &get_projection_columns, "query"_a.none());
	nb::module_ package = submodule("kelvo_duckdb.compiler");
	// Runs after the definitions above because it reads them back from `m`; the package then
	// shares the same objects, so isinstance agrees whichever path a caller imported AliasWrapper
	// from.
	for (const char *name : {"get_table_name_with_alias", "AliasWrapper", "get_projection_columns"}) {
		package.attr(name) = m.attr(name);
	}
}

} // namespace kelvo
