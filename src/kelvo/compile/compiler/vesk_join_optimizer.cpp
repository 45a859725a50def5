// kelvo_duckdb.compiler.vesk_join_optimizer: the process-wide switch for the engine's own join
// planning. It is copied into a connection's enable_vesk_join only when the engine is loaded
// there, so a change reaches only connections prepared afterwards.
#include "kelvo/common/core/module_attr.hpp"
#include "kelvo/common/core/submodules.hpp"
#include "kelvo/compile/compiler/binders.hpp"

namespace kelvo {

namespace {

constexpr const char *kModule = "kelvo_duckdb.compiler.vesk_join_optimizer";

} // namespace

void bind_vesk_join_optimizer(nb::module_ &) {
	nb::module_ m = submodule(kModule);
	m.attr("_is_vesk_join_enabled") = true;
	m.def(
	    "enable_vesk_join", [](nb::object val) { nb::module_::import_(kModule).attr("_is_vesk_join_enabled") = val; },
	    "val"_a.none() = true);
	m.def("is_vesk_join_enabled", [] { return module_attr(kModule, "_is_vesk_join_enabled"); });
}

} // namespace kelvo
