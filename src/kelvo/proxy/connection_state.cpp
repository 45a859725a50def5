#include "kelvo/proxy/connection_state.hpp"

#include "kelvo/proxy/connection_proxy.hpp"

#include <mutex>
#include <unordered_map>

namespace kelvo {

namespace {

// A raw connection's state, found by the connection's address while the weak reference still
// names that very object: an address freed and taken by a new connection starts afresh.
struct Entry {
	PyObject *weak = nullptr; // owned
	std::weak_ptr<ConnectionState> state;
};

std::mutex registry_guard;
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

// The live state registered for `raw`, else empty. The registry's guard is held by the caller.
std::shared_ptr<ConnectionState> registered(PyObject *raw) {
	auto found = registry().find(raw);
	if (found == registry().end() || !names(found->second.weak, raw)) {
		return nullptr;
	}
	return found->second.state.lock();
}

} // namespace

ConnectionState::~ConnectionState() {
	if (!key) {
		return;
	}
	std::lock_guard<std::mutex> guard(registry_guard);
	auto found = registry().find(key);
	if (found != registry().end() && found->second.state.expired()) {
		Py_XDECREF(found->second.weak);
		registry().erase(found);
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
	std::lock_guard<std::mutex> guard(registry_guard);
	if (auto state = registered(raw)) {
		return state;
	}
	PyObject *weak = PyWeakref_NewRef(raw, nullptr);
	auto state = std::make_shared<ConnectionState>();
	if (!weak) {
		PyErr_Clear(); // not weakly referenceable: nothing else can find it by its address either
		return state;
	}
	state->key = raw;
	Entry &entry = registry()[raw];
	Py_XDECREF(entry.weak);
	entry = Entry{weak, state};
	return state;
}

std::shared_ptr<ConnectionState> find_connection_state(nb::handle con) {
	if (!con.is_valid() || con.is_none()) {
		return nullptr;
	}
	if (nb::isinstance<ConnectionProxy>(con)) {
		return nb::inst_ready(con) ? nb::cast<ConnectionProxy &>(con).state : nullptr;
	}
	std::lock_guard<std::mutex> guard(registry_guard);
	return registered(con.ptr());
}

} // namespace kelvo
