#pragma once
// The statement lock of a connection, for library code that must hold it across several calls: a
// DuckDB connection keeps one pending result, so an execute and the fetches of its result are one
// unit, and another thread's statement between them would hand back that thread's rows.
//
// The proxy area says how to find the lock when it binds: every proxy over one raw DuckDB
// connection shares that connection's lock, and the raw connection itself answers with it too.
#include "kelvo/core/reentrant_lock.hpp"

#include <memory>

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

// `con.execute(sql[, params])` and one read of its result, under the connection's statement lock.
// `params` may be null (no parameters).
nb::object fetch_all(nb::handle con, nb::handle sql, nb::handle params = nb::handle());
nb::object fetch_one(nb::handle con, nb::handle sql, nb::handle params = nb::handle());
nb::object fetch_df(nb::handle con, nb::handle sql, nb::handle params = nb::handle());

} // namespace kelvo
