#pragma once
#include "kelvo/common/core/python.hpp"

namespace kelvo {

// The statement runner for reads that cannot observe the engine's semantic catalog: the proxy's
// `execute_catalog_neutral` (no registration flush first), else a raw connection's `execute`;
// None when the model has no connection or it offers neither.
inline nb::object catalog_neutral_runner(nb::handle model) {
	nb::object con = nb::getattr(model, "con", nb::none());
	if (con.is_none()) {
		return nb::none();
	}
	nb::object run = nb::getattr(con, "execute_catalog_neutral", nb::none());
	if (!run.is_none() && PyObject_IsTrue(run.ptr())) {
		return run;
	}
	return nb::getattr(con, "execute", nb::none());
}

} // namespace kelvo
