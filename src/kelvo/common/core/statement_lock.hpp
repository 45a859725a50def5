#pragma once
// The statement lock of a connection, for library code that must hold it across several calls: a
// DuckDB connection keeps one pending result, so an execute and the fetches of its result are one
// unit, and another thread's statement between them would hand back that thread's rows.
//
// The proxy area says how to find the lock when it binds: every proxy over one raw DuckDB
// connection shares that connection's lock, and the raw connection itself answers with it too.
#include "kelvo/common/core/reentrant_lock.hpp"

#include <functional>
#include <memory>
#include <string>

namespace kelvo {

// The lock is shared with whatever owns it, so a hold outlives the proxy that dies meanwhile. The
// refusal raises when the calling thread's work may not run on `con` now (another thread's open
// transaction there): a hold that takes the lock first asks it, before anything runs.
using StatementLockFinder = std::shared_ptr<ReentrantLock> (*)(nb::handle con);
using StatementRefusal = void (*)(nb::handle con);
void set_statement_lock_finder(StatementLockFinder finder, StatementRefusal refusal);

// The lock that serialises statements on `con`; empty when nothing does (a stand-in, a raw
// connection no proxy wraps).
std::shared_ptr<ReentrantLock> statement_lock_of(nb::handle con);

// Holds the statement lock of `con`, when it has one, for a scope; the first hold of a thread
// raises instead when its work is refused.
class StatementHold {
public:
	explicit StatementHold(nb::handle con);
	~StatementHold() {
		if (lock_) {
			lock_->release();
		}
	}
	StatementHold(const StatementHold &) = delete;
	StatementHold &operator=(const StatementHold &) = delete;

private:
	std::shared_ptr<ReentrantLock> lock_;
};

// `con.execute(sql[, params])` alone, the lock not taken: a statement whose result nobody reads,
// or one of several the caller holds the lock across. `params` may be null (no parameters).
nb::object run_statement(nb::handle con, const std::string &sql, nb::handle params = nb::handle());

// `con.execute(sql[, params])` and its rows, the lock not taken: on a connection of the library's own
// (a proxy's follow-up connection, a session) or for a caller that holds the lock.
nb::object statement_rows(nb::handle con, nb::handle sql, nb::handle params = nb::handle());

// `con.execute(sql[, params])` and one read of its result, under the connection's statement lock.
nb::object fetch_all(nb::handle con, nb::handle sql, nb::handle params = nb::handle());
nb::object fetch_one(nb::handle con, nb::handle sql, nb::handle params = nb::handle());
nb::object fetch_df(nb::handle con, nb::handle sql, nb::handle params = nb::handle());
nb::object fetch_all(nb::handle con, const std::string &sql, nb::handle params = nb::handle());
nb::object fetch_one(nb::handle con, const std::string &sql, nb::handle params = nb::handle());
nb::object fetch_df(nb::handle con, const std::string &sql, nb::handle params = nb::handle());
// The frame of `result` (a DuckDB result or relation, its rows not yet read), converted as its
// df() converts it. Columns of TIMESTAMP WITH TIME ZONE come through Arrow: DuckDB's own
// conversion of them makes a deprecated pandas call, which warns under pandas 3.1.
nb::object frame_of_result(nb::handle con, nb::handle result);
// The rows as an Arrow table.
nb::object fetch_arrow(nb::handle con, const std::string &sql);
// The same for a large read: run as a relation, its rows become Arrow batches on DuckDB's threads
// as they are made, where a fetch after execute converts them on the calling thread.
nb::object fetch_arrow_parallel(nb::handle con, const std::string &sql);

// Runs `sql` with `frame` registered under `name` on the calling thread's own session, the lock
// held across, so that no other thread's frame of that name comes between and no other session
// sees this one.
void run_with_frame(nb::handle con, const std::string &name, nb::handle frame, const std::string &sql);
// The same for the statements `work` runs.
void with_frame(nb::handle con, const std::string &name, nb::handle frame, const std::function<void()> &work);

} // namespace kelvo
