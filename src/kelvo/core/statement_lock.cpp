/*
 * Runs SQL on a Python connection and reads the result while the connection's statement lock is
 * held. The fetch functions go through one helper that takes a StatementHold, executes, then calls
 * the named read on the result. The lock comes from the function given to
 * set_statement_lock_finder; until one is set, a hold locks nothing. statement_rows and
 * run_statement take no hold, so a caller that shares the connection must hold it around them.
 */
#include "kelvo/core/statement_lock.hpp"

#include "kelvo/core/interp.hpp"
#include "kelvo/core/interrupts.hpp"

namespace kelvo {

namespace {

StatementLockFinder finder = nullptr;
StatementRefusal refusal = nullptr;

// A null params handle runs the statement without a parameter argument, while None would be passed
// on as one.
nb::object executed(nb::handle con, nb::handle sql, nb::handle params) {
	return interruptible(con, [&] {
		nb::object execute = con.attr("execute");
		return params.is_valid() ? execute(sql, params) : execute(sql);
	});
}

nb::object fetched(nb::handle con, nb::handle sql, nb::handle params, const char *read) {
	// Declared first and so destroyed last: the lock stays taken from the execute until the read
	// is done.
	StatementHold hold(con);
	nb::object result = executed(con, sql, params);
	return interruptible(con, [&] { return result.attr(read)(); });
}

} // namespace

void set_statement_lock_finder(StatementLockFinder f, StatementRefusal r) {
	finder = f;
	refusal = r;
}

StatementHold::StatementHold(nb::handle con) : lock_(statement_lock_of(con)) {
	if (!lock_) {
		return;
	}
	lock_->acquire();
	// Depth 1 means this hold is the thread's first; a nested one, at depth 2 or more, is not
	// asked.
	if (refusal && lock_->depth() == 1) {
		try {
			refusal(con);
		} catch (...) {
			// The destructor does not run when the constructor throws, so the lock is given back
			// here.
			lock_->release();
			throw;
		}
	}
}

std::shared_ptr<ReentrantLock> statement_lock_of(nb::handle con) {
	return finder && con.is_valid() && !con.is_none() ? finder(con) : nullptr;
}

nb::object statement_rows(nb::handle con, nb::handle sql, nb::handle params) {
	nb::object result = executed(con, sql, params);
	return interruptible(con, [&] { return result.attr("fetchall")(); });
}

nb::object fetch_all(nb::handle con, nb::handle sql, nb::handle params) {
	return fetched(con, sql, params, "fetchall");
}

nb::object fetch_one(nb::handle con, nb::handle sql, nb::handle params) {
	return fetched(con, sql, params, "fetchone");
}

nb::object fetch_df(nb::handle con, nb::handle sql, nb::handle params) {
	return fetched(con, sql, params, "df");
}

nb::object run_statement(nb::handle con, const std::string &sql, nb::handle params) {
	return executed(con, py_text(sql), params);
}

nb::object fetch_all(nb::handle con, const std::string &sql, nb::handle params) {
	return fetched(con, py_text(sql), params, "fetchall");
}

nb::object fetch_one(nb::handle con, const std::string &sql, nb::handle params) {
	return fetched(con, py_text(sql), params, "fetchone");
}

nb::object fetch_df(nb::handle con, const std::string &sql, nb::handle params) {
	return fetched(con, py_text(sql), params, "df");
}

nb::object fetch_arrow(nb::handle con, const std::string &sql) {
	return fetched(con, py_text(sql), nb::handle(), "to_arrow_table");
}

nb::object fetch_arrow_parallel(nb::handle con, const std::string &sql) {
	StatementHold hold(con);
	return interruptible(con, [&] { return con.attr("sql")(py_text(sql)).attr("to_arrow_table")(); });
}

void with_frame(nb::handle con, const std::string &name, nb::handle frame, const std::function<void()> &work) {
	StatementHold hold(con);
	nb::object session = attr_or(con, "_con", con);
	// Looked up before the try, so a session without unregister fails before the frame is
	// registered.
	nb::object text = py_text(name), unregister = session.attr("unregister");
	try {
		interruptible(session, [&] { session.attr("register")(text, frame); });
		work();
	} catch (...) {
		interruptible(session, [&] { unregister(text); });
		throw;
	}
	// Outside the try, so a failure here does not run unregister a second time.
	interruptible(session, [&] { unregister(text); });
}

void run_with_frame(nb::handle con, const std::string &name, nb::handle frame, const std::string &sql) {
	// Runs under the hold with_frame has taken.
	with_frame(con, name, frame, [&] { run_statement(con, sql); });
}

} // namespace kelvo
