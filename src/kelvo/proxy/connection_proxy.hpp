#pragma once
#include "kelvo/core/python.hpp"
#include "kelvo/core/reentrant_lock.hpp"

namespace kelvo {

// Every statement of a model reaches DuckDB through here, serialised on one re-entrant lock.
struct ConnectionProxy {
	nb::object con;
	nb::object model;
	ReentrantLock lock;

	template <class F>
	void for_each_ref(F &&f) {
		f(con);
		f(model);
	}
};

void bind_connection_proxy(nb::module_ &root);

} // namespace kelvo
