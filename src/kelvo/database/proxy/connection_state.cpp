#include "kelvo/database/proxy/connection_state.hpp"

#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/hot_path.hpp"
#include "kelvo/common/core/statement_lock.hpp"
#include "kelvo/database/proxy/proxy_object.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <unordered_map>

namespace kelvo {

namespace {

// A connection's state, found by the connection's address while the weak reference still names
// that very object: an address freed and taken by a new connection starts afresh. A session's
// cursor is found the same way, with its session.
struct Entry {
	PyObject *weak = nullptr; // owned
	std::weak_ptr<ConnectionState> state;
	std::weak_ptr<Session> session;
	const void *owner = nullptr; // the state or the session that registered it
};

std::recursive_mutex registry_guard;
std::unordered_map<PyObject *, Entry> &registry() {
	static auto *entries = new std::unordered_map<PyObject *, Entry>(); // kept for the life of the process
	return *entries;
}

bool names(PyObject *weak, PyObject *obj) {
#if PY_VERSION_HEX >= 0x030D0000
	PyObject *target = nullptr;
	if (PyWeakref_GetRef(weak, &target) < 0) {
		PyErr_Clear();
		return false;
	}
	Py_XDECREF(target);
	return target == obj;
#else
	return PyWeakref_GetObject(weak) == obj;
#endif
}

// The live entry registered for `raw`, else null. The registry's guard is held by the caller.
const Entry *registered(PyObject *raw) {
	auto found = registry().find(raw);
	if (found == registry().end() || !names(found->second.weak, raw)) {
		return nullptr;
	}
	return &found->second;
}

// Registers `raw` (weakly referenceable) under `state`; false when it is not.
bool enter(PyObject *raw, const std::shared_ptr<ConnectionState> &state, const std::shared_ptr<Session> &session) {
	PyObject *weak = PyWeakref_NewRef(raw, nullptr);
	if (!weak) {
		PyErr_Clear();
		return false;
	}
	std::lock_guard<std::recursive_mutex> guard(registry_guard);
	Entry &entry = registry()[raw];
	Py_XDECREF(entry.weak);
	const void *owner = session ? static_cast<const void *>(session.get()) : state.get();
	entry = Entry{weak, state, session, owner};
	return true;
}

// Drops the entry of `raw` when `owner` made it.
void leave(PyObject *raw, const void *owner) {
	std::lock_guard<std::recursive_mutex> guard(registry_guard);
	auto found = registry().find(raw);
	if (found != registry().end() && found->second.owner == owner) {
		Py_XDECREF(found->second.weak);
		registry().erase(found);
	}
}

// Holds one thread's session in the state's threading.local: the thread's end clears its slot
// and, with it, the session.
struct SessionSlot {
	std::shared_ptr<Session> session;
};

constexpr const char *kSlot = "session";

// The session of the statement under way on this thread, for its state (SessionInUse), and how
// many are under way on all threads: while none is, no thread's own needs reading.
thread_local ConnectionState *state_in_use = nullptr;
thread_local std::shared_ptr<Session> session_in_use;
std::atomic<int> sessions_in_use{0};

bool makes_cursors(nb::handle con) {
	static nb::handle type = nb::object(nb::module_::import_("duckdb").attr("DuckDBPyConnection")).release(); // kept
	return PyObject_IsInstance(con.ptr(), type.ptr()) == 1;
}

} // namespace

Session::~Session() {
	if (key) {
		leave(key, this);
	}
}

ConnectionState::~ConnectionState() {
	if (key) {
		leave(key, this);
	}
}

std::shared_ptr<ConnectionState> connection_state_for(nb::handle con) {
	if (nb::isinstance<ConnectionProxy>(con) && nb::inst_ready(con)) {
		auto &inner = nb::cast<ConnectionProxy &>(con);
		if (inner.state) {
			return inner.state;
		}
	}
	PyObject *raw = con.ptr();
	{
		std::lock_guard<std::recursive_mutex> guard(registry_guard);
		// A session's cursor made the connection of a proxy of its own is the root of a state of its own.
		if (const Entry *entry = registered(raw)) {
			auto state = entry->state.lock();
			if (state && entry->owner == state.get()) {
				return state;
			}
		}
	}
	auto state = std::make_shared<ConnectionState>();
	state->main = std::make_shared<Session>(nb::borrow(con));
	state->main_thread = std::this_thread::get_id();
	if (!con.is_none() && makes_cursors(con)) {
		state->thread_sessions = nb::module_::import_("_thread").attr("_local")();
	}
	// Not weakly referenceable: nothing else can find it by its address either.
	if (enter(raw, state, nullptr)) {
		state->key = raw;
	}
	return state;
}

std::shared_ptr<ConnectionState> find_connection_state(nb::handle con) {
	if (!con.is_valid() || con.is_none()) {
		return nullptr;
	}
	if (nb::isinstance<ConnectionProxy>(con)) {
		return nb::inst_ready(con) ? nb::cast<ConnectionProxy &>(con).state : nullptr;
	}
	std::lock_guard<std::recursive_mutex> guard(registry_guard);
	const Entry *entry = registered(con.ptr());
	return entry ? entry->state.lock() : nullptr;
}

std::shared_ptr<Session> open_session(const std::shared_ptr<ConnectionState> &state) {
	auto session = std::make_shared<Session>(nb::object(state->raw().attr("cursor")()));
	catch_up(*state, *session);
	auto &all = state->cursor_sessions;
	all.erase(std::remove_if(all.begin(), all.end(), [](const std::weak_ptr<Session> &s) { return s.expired(); }),
	          all.end());
	all.push_back(session);
	if (enter(session->con.ptr(), state, session)) {
		session->key = session->con.ptr();
	}
	return session;
}

SessionInUse::SessionInUse(ConnectionState &state, const std::shared_ptr<Session> &session)
    : outer_state_(state_in_use), outer_session_(session_in_use) {
	state_in_use = &state;
	session_in_use = session;
	sessions_in_use.fetch_add(1, std::memory_order_relaxed);
}

SessionInUse::~SessionInUse() {
	sessions_in_use.fetch_sub(1, std::memory_order_relaxed);
	state_in_use = outer_state_;
	session_in_use = std::move(outer_session_);
}

std::shared_ptr<Session> thread_session(const std::shared_ptr<ConnectionState> &state) {
	if (sessions_in_use.load(std::memory_order_relaxed) > 0 && state_in_use == state.get() && session_in_use) {
		return session_in_use;
	}
	if (!state->thread_sessions.is_valid() || std::this_thread::get_id() == state->main_thread) {
		return state->main;
	}
	nb::handle local = state->thread_sessions;
	PyObject *held = PyObject_GetAttrString(local.ptr(), kSlot);
	if (held) {
		nb::object slot = nb::steal(held);
		if (nb::isinstance<SessionSlot>(slot)) {
			return nb::cast<SessionSlot &>(slot).session;
		}
	} else {
		PyErr_Clear();
	}
	std::shared_ptr<Session> session = open_session(state);
	nb::setattr(local, kSlot, nb::cast(SessionSlot{session}));
	return session;
}

KELVO_HOT Session *made_thread_session(const ConnectionState &state) {
	if (sessions_in_use.load(std::memory_order_relaxed) > 0 && state_in_use == &state) {
		return nullptr;
	}
	if (state.thread_sessions.is_valid() && std::this_thread::get_id() != state.main_thread) {
		return nullptr;
	}
	return state.main.get();
}

std::shared_ptr<Session> find_session(nb::handle con) {
	if (!con.is_valid() || con.is_none()) {
		return nullptr;
	}
	if (nb::isinstance<ConnectionProxy>(con)) {
		return nb::inst_ready(con) ? session_of(nb::cast<ConnectionProxy &>(con)) : nullptr;
	}
	std::shared_ptr<ConnectionState> state;
	{
		std::lock_guard<std::recursive_mutex> guard(registry_guard);
		const Entry *entry = registered(con.ptr());
		if (!entry) {
			return nullptr;
		}
		if (auto session = entry->session.lock()) {
			return session;
		}
		state = entry->state.lock();
	}
	return state ? thread_session(state) : nullptr;
}

namespace {

// Records the item and counts it as taken by `session`, where it was applied already.
void share(ConnectionState &state, Session *session, SharedSetup item) {
	bool current = session && session->setup_seen == state.setup_version;
	item.version = ++state.setup_version;
	auto same = std::find_if(state.shared_setup.begin(), state.shared_setup.end(), [&](const SharedSetup &s) {
		return s.name == item.name && s.sql.empty() == item.sql.empty();
	});
	if (same != state.shared_setup.end()) {
		*same = std::move(item);
	} else {
		state.shared_setup.push_back(std::move(item));
	}
	if (current) {
		session->setup_seen = state.setup_version;
	}
	// An unregistration every session has taken is nothing a session still needs.
	std::uint64_t least = state.main->setup_seen;
	for (const std::weak_ptr<Session> &weak : state.cursor_sessions) {
		if (std::shared_ptr<Session> other = weak.lock()) {
			least = std::min(least, other->setup_seen);
		}
	}
	auto &items = state.shared_setup;
	items.erase(
	    std::remove_if(items.begin(), items.end(),
		               [&](const SharedSetup &s) { return s.sql.empty() && s.frame.is_none() && s.version <= least; }),
	    items.end());
}

} // namespace

void interrupt_every_session(ConnectionState &state) {
	// Sessions are opened and dropped under the interpreter lock, which this holds: the list is
	// read while nobody changes it, and the statement lock is not waited for.
	std::vector<nb::object> cons{state.raw()};
	for (const std::weak_ptr<Session> &weak : state.cursor_sessions) {
		if (std::shared_ptr<Session> session = weak.lock()) {
			cons.push_back(session->con);
		}
	}
	for (const nb::object &con : cons) {
		con.attr("interrupt")();
	}
}

void run_in_every_session(nb::handle con, const std::string &name, const std::string &sql) {
	run_statement(con, sql);
	std::shared_ptr<ConnectionState> state = find_connection_state(con);
	if (state) {
		share(*state, find_session(con).get(), SharedSetup{name, sql, nb::object(), 0});
	}
}

void share_registration(ConnectionState &state, Session &session, const std::string &name, nb::handle frame) {
	share(state, &session, SharedSetup{name, "", nb::borrow(frame), 0});
}

void catch_up(ConnectionState &state, Session &session) {
	if (session.setup_seen == state.setup_version) {
		return;
	}
	std::vector<SharedSetup> due;
	for (const SharedSetup &item : state.shared_setup) {
		if (item.version > session.setup_seen) {
			due.push_back(item);
		}
	}
	std::sort(due.begin(), due.end(), [](const SharedSetup &a, const SharedSetup &b) { return a.version < b.version; });
	session.setup_seen = state.setup_version;
	for (const SharedSetup &entry : due) {
		const SharedSetup *item = &entry;
		nb::str name(item->name.c_str(), item->name.size());
		guard_ordinary(
		    [&] {
			    if (!item->sql.empty()) {
				    run_statement(session.con, item->sql);
			    } else if (item->frame.is_none()) {
				    session.con.attr("unregister")(name);
			    } else {
				    session.con.attr("register")(name, item->frame);
			    }
		    },
		    // A setting the session refuses, or a name it never held, leaves it as it was.
		    [](nb::python_error &) {});
	}
}

namespace {
// Starts at 1, so that a listing made under epoch 0 is never current. Changed under the interpreter lock.
std::uint64_t current_view_epoch = 1;
} // namespace

void views_may_have_changed() {
	++current_view_epoch;
}

KELVO_HOT std::uint64_t view_epoch() {
	return current_view_epoch;
}

void bind_sessions(nb::module_ &m) {
	nb::class_<SessionSlot>(m, "_SessionSlot");
}

} // namespace kelvo
