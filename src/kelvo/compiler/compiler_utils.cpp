// kelvo_duckdb.compiler.utils: small tree functions shared by the compiler and the declaration
// code; pure, so callable from any thread.

#include "kelvo/compiler/binders.hpp"
#include "kelvo/core/errors.hpp"
#include "kelvo/core/module_attr.hpp"
#include "kelvo/core/submodules.hpp"
#include "kelvo/schema/key_column.hpp"

namespace kelvo {

namespace {

constexpr const char *kModule = "kelvo_duckdb.compiler.utils";

} // namespace

void bind_compiler_utils(nb::module_ &) {
	nb::module_ m = submodule(kModule);
	m.def("get_pk_column", &get_pk_column, "var"_a.none());
	submodule("kelvo_duckdb.compiler").attr("get_pk_column") = m.attr("get_pk_column");
}

} // namespace kelvo
