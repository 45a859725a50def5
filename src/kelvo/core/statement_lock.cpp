#include "kelvo/core/statement_lock.hpp"

namespace kelvo {

namespace {

StatementLockFinder finder = nullptr;
StatementRefusal refusal = nullptr;

nb::object fetched(nb::handle con, nb::handle sql, nb::handle params, const char *read) {
	StatementHold hold(con);
	nb::object result = params.is_valid() ? con.attr("execute")(sql, params) : con.attr("execute")(sql);
	return result.attr(read)();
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
	if (refusal && lock_->depth() == 1) {
		try {
			refusal(con);
		} catch (...) {
			lock_->release();
			throw;
		}
	}
}

std::shared_ptr<ReentrantLock> statement_lock_of(nb::handle con) {
	return finder && con.is_valid() && !con.is_none() ? finder(con) : nullptr;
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

} // namespace kelvo
