/*
 * Spots SQL text that may run a graph call, and turns a refusal message held by the engine into
 * DuckDB's InvalidInputException.
 */
#include "kelvo/reasoners/graph_refusal.hpp"

#include <string_view>

namespace kelvo {

bool may_call_graph(nb::handle sql) {
	Py_ssize_t size = 0;
	const char *text = PyUnicode_AsUTF8AndSize(sql.ptr(), &size);
	// Text that cannot be read as UTF-8 counts as a possible call, and the pending Python error is
	// cleared.
	if (!text) {
		PyErr_Clear();
		return true;
	}
	const std::string_view s(text, static_cast<size_t>(size));
	// The compiled call, or the option every graph node of a node text carries.
	return s.find("vesk_graph(") != std::string_view::npos || s.find("[5,edge_concept,") != std::string_view::npos;
}

void raise_graph_refusal(nb::handle con) {
	nb::object row = con.attr("execute")("SELECT vesk_graph_refusal()").attr("fetchone")();
	if (row.is_none() || row[nb::int_(0)].is_none()) {
		return;
	}
	nb::object error = nb::module_::import_("duckdb").attr("InvalidInputException");
	// The error must be set first, because python_error takes over the pending one.
	PyErr_SetObject(error.ptr(), nb::object(row[nb::int_(0)]).ptr());
	throw nb::python_error();
}

} // namespace kelvo
