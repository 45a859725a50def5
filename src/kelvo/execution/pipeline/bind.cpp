// kelvo_duckdb.compiler.main: the compiler driver's module, over the query pipeline.
#include "kelvo/execution/pipeline/bind.hpp"

#include "kelvo/common/core/submodules.hpp"
#include "kelvo/execution/pipeline/pipeline.hpp"
#include "kelvo/execution/pipeline/tree_checks.hpp"

namespace kelvo {

namespace {

// compile_query as this module binds it, to tell whether a caller replaced it.
PyObject *bound_compile_query = nullptr;

} // namespace

nb::object compile_query_unless_replaced(nb::handle query) {
	nb::object held = nb::module_::import_("kelvo_duckdb.compiler").attr("compile_query");
	if (held.ptr() == bound_compile_query) {
		return compile_query(query, false);
	}
	return held(query);
}

void bind_pipeline(nb::module_ &) {
	nb::module_ m = submodule("kelvo_duckdb.compiler.main");
	m.attr("_POSTPROCESS_ONLY_ALIAS_RE") = nb::module_::import_("re").attr("compile")(R"(^__(sort|group)_key_\d+$)");
	m.def("compile_query", &compile_query, "query"_a.none(), "for_sql_text"_a = false);
	m.def("_asserted_key_compile_count", &asserted_key_compile_count, "model"_a.none());
	m.def("_strip_postprocess_only_columns", &strip_postprocess_only_columns, "query"_a.none());
	m.def("_contains_aggregate_or_window", &contains_aggregate_or_window, "node"_a.none());
	nb::object bound = m.attr("compile_query");
	bound_compile_query = bound.inc_ref().ptr(); // lives as long as the process
	submodule("kelvo_duckdb.compiler").attr("compile_query") = bound;
	nb::module_::import_("atexit").attr("register")(nb::cpp_function([] { forget_kept_keys(); }));
}

} // namespace kelvo
