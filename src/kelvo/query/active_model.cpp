// kelvo_duckdb.query (beginning): the calling thread's active model.
#include "kelvo/query/active_model.hpp"

#include "kelvo/core/errors.hpp"
#include "kelvo/core/submodules.hpp"
#include "kelvo/query/binders.hpp"

namespace kelvo {

namespace {

constexpr const char *kModule = "kelvo_duckdb.query";

// The per-thread object lives on the module as `_active`, so every reader shares it.
nb::object active_slot() {
	return submodule(kModule).attr("_active");
}

} // namespace

void set_active_model(nb::handle model) {
	nb::setattr(active_slot(), "model", model);
}

nb::object get_active_model() {
	nb::object slot = active_slot();
	if (!nb::hasattr(slot, "model")) {
		raise_error(PyExc_ValueError, "No active Model defined. Initialize a Model first.");
	}
	return slot.attr("model");
}

void bind_active_model(nb::module_ &) {
	nb::module_ m = submodule(kModule);
	m.attr("_active") = nb::module_::import_("threading").attr("local")();
	m.def("set_active_model", &set_active_model, "model"_a.none());
	m.def("get_active_model", &get_active_model);
}

} // namespace kelvo
