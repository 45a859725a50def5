/*
 * Finds the C++ proxy behind a Python handle, chooses the connection its statements run on, and
 * drops what it keeps between statements. Statements go to the wrapped proxy if there is one, else
 * to the connection of the proxy's own session or of the calling thread's. Follow-up calls use a
 * separate cursor kept in aux. set_proxy_type must run before is_ready_proxy can answer true.
 */
#include "kelvo/database/proxy/proxy_object.hpp"

#include "kelvo/common/core/errors.hpp"
#include "kelvo/database/proxy/neighbours.hpp"

#include <algorithm>

namespace kelvo {

namespace {

using neighbours::Replacement;
using neighbours::replacement;

PyTypeObject *proxy_type = nullptr;

} // namespace

constinit EntryKey kViewMemos[2] = {EntryKey("_fivm_views_memo"), EntryKey("_fivm_all_views_memo")};

void set_proxy_type(nb::handle cls) {
	proxy_type = reinterpret_cast<PyTypeObject *>(cls.ptr());
}

bool is_ready_proxy(nb::handle con) {
	return proxy_type && PyObject_TypeCheck(con.ptr(), proxy_type) && nb::inst_ready(con);
}

ConnectionProxy &proxy_ref(nb::handle proxy) {
	PyTypeObject *type = Py_TYPE(proxy.ptr());
	if (proxy_type && (type == proxy_type || PyType_IsSubtype(type, proxy_type)) && nb::inst_ready(proxy)) {
		return *nb::inst_ptr<ConnectionProxy>(proxy);
	}
	// Also reached while no type is set; for an object that holds no proxy the cast throws.
	return nb::cast<ConnectionProxy &>(proxy);
}

ConnectionProxy::~ConnectionProxy() {
	if (state) {
		auto &all = state->proxies;
		// The state lists its proxies by plain pointer, so an entry left here would dangle.
		all.erase(std::remove(all.begin(), all.end(), this), all.end());
	}
}

std::shared_ptr<Session> session_of(ConnectionProxy &proxy) {
	return proxy.own ? proxy.own : thread_session(proxy.state);
}

nb::object statement_connection(ConnectionProxy &proxy) {
	return proxy.wraps_proxy ? proxy.con : session_of(proxy)->con;
}

nb::object proxy_aux_connection(nb::handle self) {
	auto &proxy = proxy_ref(self);
	if (!proxy.aux.is_valid()) {
		// Of the raw connection, not through a proxy it may wrap: a proxy's cursor is a proxy too.
		nb::object cursor = nb::getattr(proxy.state->raw(), "cursor", nb::none());
		// Without a cursor method, the proxy's own connection takes the follow-up calls.
		proxy.aux = cursor.is_none() ? proxy.con : nb::object(cursor());
	}
	return proxy.aux;
}

nb::object proxy_table_columns(nb::handle proxy, nb::handle table) {
	nb::object model = proxy_ref(proxy).model;
	if (model.is_none()) {
		return nb::none();
	}
	return replacement(Replacement::get_columns)(model, table);
}

void invalidate_view_memo(nb::handle self) {
	for (const auto &memo : kViewMemos) {
		take_entry(self, memo);
	}
	proxy_ref(self).state->view_tables.reset();
}

void invalidate_column_cache(nb::handle self) {
	guard_ordinary([&] { replacement(Replacement::invalidate_all)(self); }, [](nb::python_error &) {});
}

void forget_proxy_caches(nb::handle proxy) {
	guard_ordinary(
	    [&] {
		    // The column step swallows its own Python error, so the view memos are still forgotten
		    // after it fails.
		    invalidate_column_cache(proxy);
		    invalidate_view_memo(proxy);
	    },
	    [](nb::python_error &) {});
}

} // namespace kelvo
