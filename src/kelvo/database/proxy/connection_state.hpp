#pragma once
// What belongs to one raw DuckDB connection rather than to one proxy over it: its statement lock
// and its sessions. Every proxy over one connection (two models sharing it, a proxy wrapping
// another) holds the same ConnectionState, so their statements are serialised together and each
// of them sees the transaction another one began on the same session.
//
// A session is one DuckDB connection statements run on, with its own pending result and its own
// transaction. The thread that made the state runs on the raw connection itself; every other
// thread gets a cursor of its own, opened at its first statement, and a proxy that `cursor()` made
// keeps one for itself. So one thread's fetch never takes another thread's rows, or the rows of
// the library's reads for it. A stand-in that is no DuckDB connection has the one session.
//
// One explicit transaction is open at a time, and while it is, the statements of every other
// session are refused (transactions.hpp): the library's own writes inside a transaction (rule
// settling) touch rows that another session's would too, and DuckDB would abort the transaction on
// that conflict. So one thread's ROLLBACK never takes another thread's writes with it, and no
// transaction is ever aborted or started inside another because of a second thread.
#include "kelvo/common/core/python.hpp"
#include "kelvo/common/core/reentrant_lock.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kelvo {

struct ConnectionProxy;

// The caller's explicit transaction on one session, as the statements through the proxies show it.
struct Transaction {
	bool open = false;
	// A failed statement aborted it: DuckDB refuses every statement and turns COMMIT into a rollback.
	bool aborted = false;
	// The declaration serial when it began: what was declared after it is undone by a rollback.
	std::uint64_t begun_at = 0;
};

// An engine call of the incremental-view upkeep made inside the open transaction: views are not
// transactional, so it waits for the commit. `proxy` is a weak reference, for the failure record.
struct HeldCall {
	nb::object proxy;
	nb::object sql;
	nb::object params;
	nb::object view;
	nb::object table;
	// A batch of a statement's rows, replayed one by one when the engine refuses it.
	bool batch = false;
};

// What every session of a connection is to have: a setting of its own session (`sql`), or a data
// frame registered under `name` (`frame`; None once unregistered). The latest of one name counts.
struct SharedSetup {
	std::string name;
	std::string sql;
	nb::object frame;
	std::uint64_t version = 0;
};

// A write inside the open transaction whose rows only its table tells (view_upkeep_hooks.hpp): the table's
// rows before it, read again at the session's next statement, when the caller's result is spent.
struct HeldSnapshot {
	nb::object proxy; // a weak reference
	nb::object table;
	nb::object ref;
	nb::object rows;
	nb::object columns;
};

struct Session {
	nb::object con;
	Transaction tx;
	std::vector<HeldCall> held_calls;
	std::vector<HeldSnapshot> held_snapshots;
	// The version of the connection's shared setup this session has taken.
	std::uint64_t setup_seen = 0;
	// The cursor's entry in the registry of connections, or null for the raw connection's session.
	PyObject *key = nullptr;
	// The connection's `execute` as bound at `bound_version` of its class (0: not bound).
	nb::object bound_execute;
	unsigned int bound_version = 0;

	explicit Session(nb::object c) : con(std::move(c)) {
	}
	Session(const Session &) = delete;
	Session &operator=(const Session &) = delete;
	~Session();
};

struct ConnectionState {
	ReentrantLock lock;
	// The raw connection's session, for the thread that made the state.
	std::shared_ptr<Session> main;
	std::thread::id main_thread;
	// A threading.local holding each other thread's session; None when the connection makes no cursors.
	nb::object thread_sessions;
	// What each session takes before its next statement (SharedSetup), and the latest version.
	std::vector<SharedSetup> shared_setup;
	std::uint64_t setup_version = 0;
	// The sessions on cursors, to tell when every session has taken an unregistration.
	std::vector<std::weak_ptr<Session>> cursor_sessions;
	// The session whose explicit transaction is open: while it is, no other session's statement runs.
	std::weak_ptr<Session> transaction_holder;
	// The proxies over the connection, told when a transaction ends; each removes itself when it goes.
	std::vector<ConnectionProxy *> proxies;
	// The raw connection it is registered under, or null for a state of its own.
	PyObject *key = nullptr;
	// The tables the engine's incremental views read (lower-cased, in name order) as last listed,
	// while `view_tables_epoch` is still the process's view epoch; empty until listed.
	std::optional<std::vector<std::string>> view_tables;
	std::uint64_t view_tables_epoch = 0;

	ConnectionState() = default;
	ConnectionState(const ConnectionState &) = delete;
	ConnectionState &operator=(const ConnectionState &) = delete;
	~ConnectionState();

	// The raw connection the state was made for.
	const nb::object &raw() const {
		return main->con;
	}
};

// The state of `con`: the shared one of a proxy, else the one of that raw connection, made on
// first use. An object that cannot be weakly referenced gets a state of its own.
std::shared_ptr<ConnectionState> connection_state_for(nb::handle con);

// The state of a proxy, or of a raw connection or session cursor some proxy wraps; empty for
// anything else.
std::shared_ptr<ConnectionState> find_connection_state(nb::handle con);

// The calling thread's session of `state`, its cursor opened now when it has none yet; while a
// statement of a proxy with a session of its own runs on this thread, that session.
std::shared_ptr<Session> thread_session(const std::shared_ptr<ConnectionState> &state);

// The calling thread's session of `state` when it takes no look-up: the raw connection's, on the
// thread that made the state, while no statement of a proxy with a session of its own runs on
// it; null otherwise.
Session *made_thread_session(const ConnectionState &state);

// For the length of a statement of a proxy with a session of its own: the library's work for it
// reaches the connection through the model's proxy, and must run where the statement runs.
class SessionInUse {
public:
	SessionInUse(ConnectionState &state, const std::shared_ptr<Session> &session);
	~SessionInUse();
	SessionInUse(const SessionInUse &) = delete;
	SessionInUse &operator=(const SessionInUse &) = delete;

private:
	ConnectionState *outer_state_;
	std::shared_ptr<Session> outer_session_;
};
// A session on a new cursor of the state's connection, for a proxy of its own.
std::shared_ptr<Session> open_session(const std::shared_ptr<ConnectionState> &state);

// The session a statement on `con` runs in: a proxy's, a session cursor's own, the calling
// thread's of a raw connection some proxy wraps; empty for anything else.
std::shared_ptr<Session> find_session(nb::handle con);

// Interrupts the statement running on every session of the connection: whichever thread asks, an
// interrupt of the model's connection stops the model's work, as on one shared connection.
void interrupt_every_session(ConnectionState &state);

// Runs `sql` (a setting of the connection's own session) through `con` and has every other session
// of its connection take it too, before its next statement; a later setting of the same `name`
// replaces it.
void run_in_every_session(nb::handle con, const std::string &name, const std::string &sql);
// The same for a data frame registered on the session of `session` (None: unregistered).
void share_registration(ConnectionState &state, Session &session, const std::string &name, nb::handle frame);
// Before a statement of the session: what the other sessions shared since it last looked, applied
// on its own connection (each item guarded: one it refuses leaves it as it was).
void catch_up(ConnectionState &state, Session &session);

// Views may have been registered or dropped, on any connection of the process: each connection's
// listing of the tables they read (`view_tables`) is read again before it is next used.
void views_may_have_changed();
std::uint64_t view_epoch();

void bind_sessions(nb::module_ &m);

} // namespace kelvo
