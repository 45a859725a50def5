// kelvo_duckdb.query (beginning): the calling thread's active model.
#include "kelvo/language/query/active_model.hpp"

#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/submodules.hpp"
#include "kelvo/language/query/binders.hpp"

namespace kelvo {

namespace {

constexpr const char *kModule = "kelvo_duckdb.query";

// The per-thread object lives on the module as `_active_model_local`, so every reader shares it.
nb::object active_slot() {
	return submodule(kModule).attr("_active_model_local");
}

} // namespace

void set_active_model(nb::handle model) {
	nb::setattr(active_slot(), "model", model);
}

nb::object get_active_model() {
	nb::object slot = active_slot();
	nb::object model = nb::getattr(slot, "model", nb::none());
	if (model.is_none()) {
		raise_error(PyExc_ValueError, "No active Model defined. Initialize a Model first.");
	}
	return model;
}

void bind_active_model(nb::module_ &) {
	nb::module_ m = submodule(kModule);
	m.attr("_active_model_local") = nb::module_::import_("threading").attr("local")();
	m.def("set_active_model", &set_active_model, "model"_a.none(),
	      "Sets the currently active Model instance for this thread.");
	m.def("get_active_model", &get_active_model, "Returns the currently active Model instance for this thread.");
}

} // namespace kelvo
