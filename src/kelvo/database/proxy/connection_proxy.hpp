#pragma once
#include "kelvo/common/core/python.hpp"
#include "kelvo/database/proxy/connection_state.hpp"

#include <cstdint>
#include <memory>

namespace kelvo {

// Where the incremental-view interception, its warnings and the edge-cache mirroring attach to
// the statement path: methods of the proxy (the interception's built-ins do nothing yet).
//
// Replacement points: each is the proxy's method of the name beside it. An instance attribute of
// that name, or a method of that name on a subclass or set on the class, replaces the built-in;
// otherwise the statement path calls the built-in directly. The class is read again only when
// its version tag changed, so a class-level replacement applies from the next statement on.
enum class Hook : uint8_t {
	any_statement_is_intercepted,    // _fivm_any_statement_is_intercepted(parts)
	returning_target,                // _fivm_returning_target(query_str)
	rows_matching_update,            // _fivm_rows_matching_update(stmt, table, args, schema, alias)
	propagate_rows,                  // _fivm_propagate_rows(table, multiplicity, rows, views)
	intercept,                       // _fivm_intercept(query_str, params)
	weighted_intercept,              // _fivm_weighted_intercept(query_str, params)
	base_rule_reseed_intercept,      // _fivm_base_rule_reseed_intercept(query_str, params)
	warn_view_over_populated_tables, // _warn_if_fivm_view_created_over_populated_tables(query_str)
	warn_write_not_intercepted,      // _warn_if_fivm_write_was_not_intercepted(query_str, intercepted)
	mirror_edge_cache,               // _mirror_edge_cache(query_str, params)
};
inline constexpr int kHookCount = 10;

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
// The flush of the proxy's model's queued registrations that a statement runs first.
void flush_proxy_registrations(nb::handle proxy);
// Forgets the cached column lists and view memos, which a rollback or a failure may have made stale.
void forget_proxy_caches(nb::handle proxy);
// The connection under `con` its statements run on (its session's) when `con` is a proxy whose statement path would do
// nothing but run a library read (no hook replaced, no marker set, no registration queued, no rules to settle), so the
// read may run on it directly; an invalid object otherwise.
nb::object direct_read_connection(nb::handle con);

} // namespace kelvo
