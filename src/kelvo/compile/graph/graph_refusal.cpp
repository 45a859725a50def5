/*
 * Finds statements that may hold a graph call by a plain text search, then asks the engine on the
 * same connection for the refusal it kept and turns that into a Python exception.
 */
#include "kelvo/compile/graph/graph_refusal.hpp"

#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/module_attr.hpp"
#include "kelvo/common/core/statement_lock.hpp"

#include <string_view>

namespace kelvo {

bool may_call_graph(nb::handle sql) {
	Py_ssize_t size = 0;
	const char *text = PyUnicode_AsUTF8AndSize(sql.ptr(), &size);
	// Text without a UTF-8 form counts as a possible call, so the refusal check still runs.
	if (!text) {
		PyErr_Clear();
		return true;
	}
	const std::string_view s(text, static_cast<size_t>(size));
	// The compiled call, or the option every graph node of a node text carries.
	return s.find("vesk_graph(") != std::string_view::npos || s.find("[5,edge_concept,") != std::string_view::npos;
}

void raise_graph_refusal(nb::handle con) {
	nb::object row = fetch_one(con, "SELECT vesk_graph_refusal()");
	if (row.is_none() || row[nb::int_(0)].is_none()) {
		return;
	}
	raise_error(module_attr("duckdb", "InvalidInputException"), text_of(row[nb::int_(0)]));
}

} // namespace kelvo
