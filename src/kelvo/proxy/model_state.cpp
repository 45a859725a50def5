#include "kelvo/proxy/model_state.hpp"

#include "kelvo/proxy/instance_entries.hpp"

namespace kelvo::proxy_model {

namespace {

constinit EntryKey kEvaluating("_evaluating_datalog");
constinit EntryKey kWritingSolution("_writing_solution");
constinit EntryKey kDeferring("_deferring_evaluation");
constinit EntryKey kPendingRules("_pending_rules");
constinit EntryKey kDatalogRules("datalog_rules");
constinit EntryKey kDatalogDirty("_datalog_dirty"); // behind the `datalog_dirty` property
constinit EntryKey kPendingBatch("_pending_catalog_batch");
constinit EntryKey kSettle("flush_and_evaluate");

PyTypeObject *library_model_type() {
	// Kept for the life of the process, like the module that defines it.
	static PyObject *type = nb::object(nb::module_::import_("kelvo_duckdb.model").attr("Model")).release().ptr();
	return reinterpret_cast<PyTypeObject *>(type);
}

bool truth(PyObject *value) {
	if (!value) {
		return false;
	}
	int t = PyObject_IsTrue(value);
	if (t < 0) {
		throw nb::python_error();
	}
	return t != 0;
}

bool non_empty(PyObject *value) {
	if (!value || value == Py_None) {
		return false;
	}
	Py_ssize_t n = PyObject_Length(value);
	if (n < 0) {
		throw nb::python_error();
	}
	return n > 0;
}

// A flag of the model, false when absent: read from the library model's dictionary, otherwise
// through ordinary look-up.
bool flag(nb::handle model, bool library, const EntryKey &key) {
	if (library) {
		return truth(own_entry(model, key));
	}
	return nb::bool_(nb::getattr(model, key.text(), nb::bool_(false))).operator bool();
}

} // namespace

bool is_library_model(nb::handle model) {
	return Py_TYPE(model.ptr()) == library_model_type();
}

namespace {

// Pending body-less rules, or Datalog rules over changed data; deferral is asked only when
// there is work, since most statements find none.
bool rule_work_in(PyObject *dict) {
	bool work = non_empty(dict_entry(dict, kPendingRules)) ||
	            (truth(dict_entry(dict, kDatalogDirty)) && non_empty(dict_entry(dict, kDatalogRules)));
	return work && !truth(dict_entry(dict, kDeferring));
}

} // namespace

bool has_rule_work(nb::handle model) {
	return rule_work_in(own_dict(model));
}

bool settle_due(nb::handle model, bool library) {
	if (library) {
		PyObject *dict = own_dict(model);
		return rule_work_in(dict) && !truth(dict_entry(dict, kEvaluating));
	}
	return nb::hasattr(model, kSettle.text()) && !flag(model, false, kEvaluating);
}

bool evaluating_datalog(nb::handle model, bool library) {
	return flag(model, library, kEvaluating);
}

bool writing_solution(nb::handle model, bool library) {
	return flag(model, library, kWritingSolution);
}

bool has_pending_registrations(nb::handle model) {
	return own_entry(model, kPendingBatch) != nullptr;
}

void mark_written(nb::handle model, bool library) {
	nb::setattr(model, "_datalog_data_dirty", nb::bool_(true));
	if (!evaluating_datalog(model, library) && !writing_solution(model, library)) {
		nb::setattr(model, "datalog_dirty", nb::bool_(true));
	}
}

} // namespace kelvo::proxy_model
