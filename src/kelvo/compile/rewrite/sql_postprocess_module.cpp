// kelvo_duckdb.compiler.sql_postprocess: the text fix-ups over Python texts.
#include "kelvo/common/core/submodules.hpp"
#include "kelvo/compile/rewrite/binders.hpp"
#include "kelvo/compile/rewrite/sql_fixups.hpp"
#include "kelvo/database/proxy/statement_text.hpp"

namespace kelvo {

namespace {

// The fix-up is a template argument, so each one gets a plain function that can be bound directly.
// What scan_text returns lasts until the return expression ends, after F has built its own text.
template <fixups::Text (*F)(fixups::TextView)>
nb::str over_text(const nb::str &sql) {
	return py_text(F(scan_text(sql)));
}

nb::list split_commas(const nb::str &s) {
	nb::list out;
	// The pieces own their characters, so they outlive the scanned text they were cut from.
	for (const auto &piece : fixups::split_top_level_commas(scan_text(s))) {
		out.append(py_text(piece));
	}
	return out;
}

} // namespace

void bind_sql_postprocess(nb::module_ &) {
	nb::module_ m = submodule("kelvo_duckdb.compiler.sql_postprocess");
	// Python callers can pass the argument by keyword, so the names given here are part of the
	// interface.
	m.def("postprocess_sql", &over_text<fixups::postprocess_sql>, "res_sql"_a);
	m.def("fix_where_having", &over_text<fixups::fix_where_having>, "res_sql"_a);
	m.def("split_top_level_commas", &split_commas, "s"_a);
	m.def("rewrite_not_exists", &over_text<fixups::rewrite_not_exists>, "sql_str"_a);
	m.def("rewrite_anti_semijoin_exists", &over_text<fixups::rewrite_anti_semijoin_exists>, "sql_str"_a);
}

} // namespace kelvo
