/*
 * Sends a solve's SQL through the connection's execute method, looked up once at construction, and
 * hands results back as a single value or an Arrow reader.
 */
#include "kelvo/prescriptive/solve_connection.hpp"

#include "kelvo/core/interp.hpp"
#include "kelvo/core/statement_lock.hpp"

namespace kelvo {

SolveConnection::SolveConnection(nb::handle con) : con_(nb::borrow(con)), execute_(con.attr("execute")) {
}

void SolveConnection::run(const std::string &sql) const {
	execute_(py_text(sql));
}

nb::object SolveConnection::scalar(const std::string &sql, nb::handle params) const {
	return nb::borrow<nb::sequence>(fetch_one(con_, py_text(sql), params))[0];
}

nb::object SolveConnection::batches(const std::string &sql) const {
	return execute_(py_text(sql)).attr("to_arrow_reader")();
}

void SolveConnection::with_frame(const char *name, nb::handle frame, const std::string &sql) const {
	StatementHold hold(con_);
	// A connection without a _con attribute serves as the raw connection itself.
	nb::object raw = attr_or(con_, "_con", con_);
	nb::object unregister = raw.attr("unregister");
	raw.attr("register")(name, frame);
	// The name is unregistered on failure as well as on success, so a failed statement leaves no
	// frame behind for a later one to pick up.
	try {
		run(sql);
	} catch (...) {
		unregister(name);
		throw;
	}
	unregister(name);
}

} // namespace kelvo
