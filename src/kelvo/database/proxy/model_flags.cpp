#include "kelvo/database/proxy/model_flags.hpp"

#include "kelvo/common/core/hot_path.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/state/model_state.hpp"

namespace kelvo::proxy_model {

namespace {

KELVO_HOT bool non_empty(const nb::object &value) {
	if (!value.is_valid() || value.is_none()) {
		return false;
	}
	if (PyList_CheckExact(value.ptr())) {
		return PyList_GET_SIZE(value.ptr()) > 0;
	}
	Py_ssize_t n = PyObject_Length(value.ptr());
	if (n < 0) {
		throw nb::python_error();
	}
	return n > 0;
}

// A flag of a model that is not the library's: false when absent.
bool attribute_flag(nb::handle model, const char *name) {
	nb::object value = attr_opt(model, name);
	return value.is_valid() && truthy(value);
}

// Pending body-less rules, or Datalog rules over changed data; deferral is asked only when
// there is work, since most statements find none.
KELVO_HOT bool rule_work_in(const Model &m) {
	bool work = non_empty(m.pending_rules) || (m.datalog_dirty && non_empty(m.datalog_rules));
	return work && !m.deferring_evaluation;
}

// The library's Model, as the proxy found it at construction: its type cannot change since.
Model &library_state(nb::handle model) {
	return *nb::inst_ptr<Model>(model);
}

} // namespace

bool is_library_model(nb::handle model) {
	// A subclass may override what settling does, so only the class itself is read directly.
	return as_model(model) && Py_TYPE(model.ptr()) == reinterpret_cast<PyTypeObject *>(nb::type<Model>().ptr());
}

bool has_rule_work(nb::handle model) {
	Model *m = as_model(model);
	return m && rule_work_in(*m);
}

KELVO_HOT bool settle_due(nb::handle model, bool library) {
	if (library) {
		const Model &m = library_state(model);
		return rule_work_in(m) && !m.evaluating_datalog;
	}
	return nb::hasattr(model, "flush_and_evaluate") && !attribute_flag(model, "_evaluating_datalog");
}

bool evaluating_datalog(nb::handle model, bool library) {
	return library ? library_state(model).evaluating_datalog : attribute_flag(model, "_evaluating_datalog");
}

bool writing_solution(nb::handle model, bool library) {
	return library ? library_state(model).writing_solution_here() : attribute_flag(model, "_writing_solution");
}

bool has_pending_registrations(nb::handle model) {
	nb::object batch = state_get(model, &Model::pending_catalog_batch, "_pending_catalog_batch");
	return batch.is_valid();
}

KELVO_HOT bool has_pending_registrations(nb::handle model, bool library) {
	return library ? library_state(model).pending_catalog_batch.is_valid() : has_pending_registrations(model);
}

KELVO_HOT void mark_written(nb::handle model, bool library) {
	if (library) {
		Model &m = library_state(model);
		m.datalog_data_dirty = true;
		if (!m.datalog_dirty && !m.evaluating_datalog && !m.writing_solution_here()) {
			m.datalog_dirty = true;
		}
		return;
	}
	nb::setattr(model, "_datalog_data_dirty", nb::bool_(true));
	if (!evaluating_datalog(model, false) && !writing_solution(model, false)) {
		nb::setattr(model, "datalog_dirty", nb::bool_(true));
	}
}

} // namespace kelvo::proxy_model
