/*
 * Runs SQL through the connection's own execute method; arrow_rows keeps its hold until the table
 * is built, so executing and fetching stay together.
 */
#include "kelvo/predictive/statements.hpp"

#include "kelvo/core/statement_lock.hpp"

namespace kelvo::predictive {

nb::object run_statement(nb::handle con, const std::string &sql, nb::handle params) {
	nb::object execute = con.attr("execute");
	return params.is_valid() ? execute(py_text(sql), params) : execute(py_text(sql));
}

nb::object arrow_rows(nb::handle con, const std::string &sql) {
	StatementHold hold(con);
	return run_statement(con, sql).attr("to_arrow_table")();
}

} // namespace kelvo::predictive
