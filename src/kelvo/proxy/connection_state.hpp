#pragma once
// What belongs to one raw DuckDB connection rather than to one proxy over it: its statement lock
// and its transaction. Every proxy over one connection (two models sharing it, a proxy wrapping
// another) holds the same ConnectionState, so their statements are serialised together and each
// of them sees the transaction another one began.
#include "kelvo/core/python.hpp"
#include "kelvo/core/reentrant_lock.hpp"

#include <cstdint>
#include <memory>
#include <vector>

namespace kelvo {

struct ConnectionProxy;

// The caller's explicit transaction, as the statements through the proxies show it.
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
};

struct ConnectionState {
	ReentrantLock lock;
	Transaction tx;
	std::vector<HeldCall> held_calls;
	// The proxies over the connection, told when a transaction ends; each removes itself when it goes.
	std::vector<ConnectionProxy *> proxies;
	// The raw connection it is registered under, or null for a state of its own.
	PyObject *key = nullptr;

	ConnectionState() = default;
	ConnectionState(const ConnectionState &) = delete;
	ConnectionState &operator=(const ConnectionState &) = delete;
	~ConnectionState();
};

// The state of `con`: the shared one of a proxy, else the one of that raw connection, made on
// first use. An object that cannot be weakly referenced gets a state of its own.
std::shared_ptr<ConnectionState> connection_state_for(nb::handle con);

// The state of a proxy, or of a raw connection some proxy wraps; empty for anything else.
std::shared_ptr<ConnectionState> find_connection_state(nb::handle con);

} // namespace kelvo
