#pragma once
// The proxy object: what a ConnectionProxy holds, how the proxy's files reach it from a handle, and
// what it keeps between statements (its follow-up connection, the view memos, the column cache's
// invalidation). Both the statement path (statement_path.hpp) and the transaction tracking
// (transactions.hpp) stand on it.
#include "kelvo/common/core/python.hpp"
#include "kelvo/database/proxy/connection_state.hpp"
#include "kelvo/database/proxy/instance_entries.hpp"

#include <cstdint>
#include <memory>

namespace kelvo {

// Every statement of a model reaches DuckDB through here, serialised on the re-entrant lock of
// its raw connection, which every proxy over that connection shares, and run in the calling
// thread's session of that connection (connection_state.hpp).
struct ConnectionProxy {
	nb::object con;
	nb::object model;
	std::shared_ptr<ConnectionState> state;
	// The session of a proxy that `cursor()` made: every statement of it runs there, whichever
	// thread issues it. Empty for the others.
	std::shared_ptr<Session> own;
	// A cursor of the raw connection for the proxy's own follow-up engine calls, made on first use,
	// so that they never replace the pending result of the caller's statement. It is a connection of
	// its own to the same database: it does not see the caller's uncommitted rows or tables.
	nb::object aux;
	// Whether `model` is the library's own Model, whose state the statement path reads directly.
	bool library_model = false;
	// Whether `con` is a proxy itself, whose statement path runs the statements.
	bool wraps_proxy = false;
	// The hooks the proxy's class replaces, as read at `class_version` of its type (0: never read).
	uint32_t class_hooks = 0;
	unsigned int class_version = 0;

	template <class F>
	void for_each_ref(F &&f) {
		f(con);
		f(model);
		f(aux);
	}

	ReentrantLock &lock() {
		return state->lock;
	}
	~ConnectionProxy();
};

// The class as bound, for the type test of proxy_ref.
void set_proxy_type(nb::handle cls);
// Whether `con` is a ready ConnectionProxy (of the bound class or a subclass).
bool is_ready_proxy(nb::handle con);

// The proxy a handle holds, as nb::cast finds it, but without nanobind's look-up of the type: the
// statement path and its hooks read it many times a statement.
ConnectionProxy &proxy_ref(nb::handle proxy);

// The session the proxy's statements run in: its own, else the calling thread's.
std::shared_ptr<Session> session_of(ConnectionProxy &proxy);
// Where the proxy's statements run: the proxy it wraps, else its session's connection.
nb::object statement_connection(ConnectionProxy &proxy);

// The proxy's own follow-up connection (`aux` above), made on first use.
nb::object proxy_aux_connection(nb::handle proxy);
// The columns of a table as the proxy's model's column cache lists them (None without a model).
nb::object proxy_table_columns(nb::handle proxy, nb::handle table);
// Forgets the cached column lists and view memos, which a rollback or a failure may have made stale.
void forget_proxy_caches(nb::handle proxy);

// The memos of the views the proxy's view upkeep found, kept in its instance dictionary.
extern EntryKey kViewMemos[2];
// Forgets the proxy's view memos and its connection's listing of the tables views read.
void invalidate_view_memo(nb::handle self);
// Forgets every column list of the proxy's model's column cache; a failure is not the caller's.
void invalidate_column_cache(nb::handle self);

} // namespace kelvo
