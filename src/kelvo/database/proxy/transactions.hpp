#pragma once
// The caller's transaction as the statement path sees it, and what library work does about it.
//
// Library work inside the caller's open transaction must never abort it: DuckDB would then turn
// the caller's COMMIT into a silent rollback. So registrations go outside it
// (`registration_connection`), statements that could fail are judged first where the answer is
// known beforehand, and whatever still leaves the transaction aborted raises, saying so
// (`TransactionWatch`).
//
// When a transaction rolls back, what was declared inside it is gone from the database: a hook
// the model area installs makes the model forget it and the engine's catalog follow. When one
// commits, the foreign keys held back inside it are judged on the committed data and registered.
#include "kelvo/common/core/python.hpp"
#include "kelvo/common/core/statement_lock.hpp"
#include "kelvo/database/proxy/connection_state.hpp"
#include "kelvo/database/proxy/sql_scan.hpp"

#include <memory>
#include <string>
#include <vector>

namespace kelvo {

// Whether `con` (a proxy, or a raw connection a proxy wraps) is inside an explicit transaction: the
// calling thread's session's, or that of the proxy's own cursor.
bool in_transaction(nb::handle con);

// Where library registrations go: inside the caller's open transaction, the proxy's own cursor,
// a connection of its own on which the engine's refusal aborts nothing; else `con` itself.
nb::object registration_connection(nb::handle con);

// Watches library work for leaving the caller's transaction aborted.
class TransactionWatch {
public:
	explicit TransactionWatch(nb::handle con);
	// Whether the transaction was aborted since the watch began.
	bool aborted_since() const;
	// Raises RuntimeError naming `what` when it was.
	void check(const std::string &what) const;
	// The text that check raises with, and its last sentences alone, for an error of its own.
	static std::string aborted_text(const std::string &what);
	static std::string aborted_note();
	// What the COMMIT of an aborted transaction raises (a TransactionException): it rolled back.
	static std::string rolled_back_text();

private:
	std::shared_ptr<Session> session_;
	bool was_aborted_ = false;
};

// One piece of library work on a connection (a declaration, a data source): it holds the
// statement lock throughout, so two threads never interleave their declarations or take each
// other's results, and `done` raises, naming `what`, when the work left the caller's transaction
// aborted.
class LibraryWork {
public:
	LibraryWork(nb::handle con, const char *what) : hold_(con), watch_(con), what_(what) {
	}
	void done() const {
		watch_.check(what_);
	}

private:
	StatementHold hold_;
	TransactionWatch watch_;
	const char *what_;
};

// Raises duckdb.TransactionException, before anything of the statement runs, when a session other
// than the proxy's holds an open transaction on its connection; for any handle, when that of the
// session the calling thread's statements on it would run in.
void refuse_beside_open_transaction(ConnectionProxy &proxy);
void refuse_beside_open_transaction(nb::handle con);
// The same test without the raise.
bool another_session_in_transaction(ConnectionProxy &proxy);

// The model side's part when a transaction rolls back: forget what was declared after
// `begun_at` and bring the engine's catalog in line. Installed by the model area when it binds.
using RollbackHook = void (*)(nb::handle model, std::uint64_t begun_at);
void set_rollback_hook(RollbackHook hook);

// For the statement path, under the statement lock: the controls of a statement that succeeded,
// and a statement that raised `error` (with its controls). A COMMIT that ended an aborted
// transaction raises, after the bookkeeping of its rollback.
void note_transaction_controls(nb::handle proxy, const std::vector<sql_scan::TransactionControl> &controls);
void note_failed_statement(nb::handle proxy, const std::vector<sql_scan::TransactionControl> &controls,
                           const nb::python_error &error);
// The flush of the proxy's model's queued registrations that a statement runs first. Inside the
// caller's transaction they go through the proxy's own cursor, and foreign keys wait for the commit.
void flush_proxy_registrations(nb::handle proxy);
// Before a statement that begins a transaction: every model over the connection sends its queued
// registrations while they still go out in autocommit.
void flush_before_begin(nb::handle proxy);

} // namespace kelvo
