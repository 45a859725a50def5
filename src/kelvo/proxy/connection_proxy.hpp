#pragma once
#include "kelvo/core/python.hpp"
#include "kelvo/core/reentrant_lock.hpp"

namespace kelvo {

// Every statement of a model reaches DuckDB through here, serialised on one re-entrant lock.
struct ConnectionProxy {
	nb::object con;
	nb::object model;
	ReentrantLock lock;
	// A cursor of `con` for the proxy's own follow-up engine calls, made on first use, so that they
	// never replace the pending result of the caller's statement. It is a connection of its own to
	// the same database: it does not see the caller's uncommitted rows or tables.
	nb::object aux;

	template <class F>
	void for_each_ref(F &&f) {
		f(con);
		f(model);
		f(aux);
	}
};

void bind_connection_proxy(nb::module_ &root);

} // namespace kelvo
