/*
 * Reads and writes the model's fields for C++ callers and exposes them as Python properties. Most
 * accessors follow one pattern: as_model tells whether the handle is a constructed Model, whose
 * struct field is then used directly, and anything else goes through its Python attribute. In the
 * struct, an invalid nb::object or an empty optional means the field is absent. The properties
 * work on the same struct, so a value stored from either side is seen by the other.
 */
#include "kelvo/common/state/model_state.hpp"

#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/interp.hpp"

#include <functional>
#include <string>

namespace kelvo {

// The type check alone is not enough: an instance whose __init__ never ran passes it, yet has no
// constructed Model for inst_ptr to point at.
Model *as_model(nb::handle h) {
	if (!h.ptr() || !nb::isinstance<Model>(h) || !nb::inst_ready(h)) {
		return nullptr;
	}
	return nb::inst_ptr<Model>(h);
}

nb::object model_con(nb::handle model) {
	if (Model *m = as_model(model)) {
		return m->con.is_valid() ? m->con : nb::none();
	}
	if (nb::isinstance<Model>(model)) {
		return nb::none(); // never constructed: no state at all
	}
	return attr_or(model, "con", nb::none());
}

void enter_here(std::unordered_map<std::thread::id, int> &threads) {
	++threads[std::this_thread::get_id()];
}

// Erasing at 0 matters because readers test only whether the thread has an entry. After two nested
// enters the first leave gives 1 and the thread still counts as inside; the second removes it. A
// thread without an entry is ignored.
void leave_here(std::unordered_map<std::thread::id, int> &threads) {
	auto at = threads.find(std::this_thread::get_id());
	if (at != threads.end() && --at->second == 0) {
		threads.erase(at);
	}
}

// On a Model the count belongs to the calling thread, so the object must be destroyed on the
// thread that made it. Elsewhere an absent attribute is remembered as False, so afterwards it
// exists with that value.
RequirementsBypass::RequirementsBypass(nb::handle model) : model_(nb::borrow(model)) {
	if (Model *m = as_model(model)) {
		enter_here(m->fitting_threads);
		return;
	}
	old_ = attr_or(model, "_bypass_requirements", nb::bool_(false));
	nb::setattr(model, "_bypass_requirements", nb::bool_(true));
}

RequirementsBypass::~RequirementsBypass() {
	if (Model *m = as_model(model_)) {
		leave_here(m->fitting_threads);
		return;
	}
	// A destructor must not throw; a stand-in that refuses the attribute keeps what it has.
	PyObject *type, *value, *trace;
	// This may run while a Python error is already pending. That error is set aside so that the
	// attribute call starts without one and PyErr_Clear drops only its own failure.
	PyErr_Fetch(&type, &value, &trace);
	if (PyObject_SetAttrString(model_.ptr(), "_bypass_requirements", old_.ptr()) != 0) {
		PyErr_Clear();
	}
	PyErr_Restore(type, value, trace);
}

nb::object model_concepts(nb::handle model) {
	if (Model *m = as_model(model)) {
		return m->concepts.is_valid() ? m->concepts : nb::none();
	}
	return attr_or(model, "_concepts", nb::none());
}

// Tries a dict first, subclasses included, then a plain dict stored as "data" in the instance's
// own dict, and last the object's values() method. An overridden values() is therefore called only
// on the last route.
nb::list table_values(nb::handle table) {
	if (PyDict_Check(table.ptr())) {
		return nb::steal<nb::list>(PyDict_Values(table.ptr()));
	}
	PyObject **own = _PyObject_GetDictPtr(table.ptr());
	PyObject *data = own && *own ? PyDict_GetItemString(*own, "data") : nullptr; // borrowed
	if (data && PyDict_CheckExact(data)) {
		return nb::steal<nb::list>(PyDict_Values(data));
	}
	return nb::list(table.attr("values")());
}

void mark_schema_dirty(nb::handle model) {
	if (Model *m = as_model(model)) {
		m->schema_dirty = true;
		return;
	}
	nb::setattr(model, "_schema_dirty", nb::bool_(true));
}

// `field` and `name` must denote the same state: a Model uses only the member pointer, anything
// else only the name, so a mismatch shows on just one of the two routes.
nb::object state_get(nb::handle model, nb::object Model::*field, const char *name) {
	if (Model *m = as_model(model)) {
		return m->*field;
	}
	return attr_opt(model, name);
}

void state_set(nb::handle model, nb::object Model::*field, const char *name, nb::handle value) {
	if (Model *m = as_model(model)) {
		m->*field = nb::borrow(value);
		return;
	}
	nb::setattr(model, name, value);
}

void state_clear(nb::handle model, nb::object Model::*field, const char *name) {
	if (Model *m = as_model(model)) {
		(m->*field).reset();
		return;
	}
	// Tested first because deleting a missing attribute would raise.
	if (PyObject_HasAttrString(model.ptr(), name) && PyObject_DelAttrString(model.ptr(), name) != 0) {
		throw nb::python_error();
	}
}

std::int64_t next_ref_number(nb::handle model) {
	if (Model *m = as_model(model)) {
		return ++m->ref_counter;
	}
	nb::object n = nb::getattr(model, "ref_counter") + nb::int_(1);
	nb::setattr(model, "ref_counter", n);
	return nb::cast<std::int64_t>(n);
}

// Only reads; the caller stores the number it takes through set_counter. An absent counter and a
// stored 0 look alike here, whereas the Python property raises for the absent one.
std::int64_t counter(nb::handle model, std::optional<std::int64_t> Model::*field, const char *name) {
	if (Model *m = as_model(model)) {
		return (m->*field).value_or(0);
	}
	return nb::cast<std::int64_t>(attr_or(model, name, nb::int_(0)));
}

void set_counter(nb::handle model, std::optional<std::int64_t> Model::*field, const char *name, std::int64_t n) {
	if (Model *m = as_model(model)) {
		m->*field = n;
		return;
	}
	nb::setattr(model, name, nb::int_(n));
}

// Storing false leaves datalog_data_dirty as it was, so clearing the rules' flag does not clear
// the data's.
void set_datalog_dirty(Model &m, bool value) {
	m.datalog_dirty = value;
	if (value && !m.marking_rule_only) {
		m.datalog_data_dirty = true;
	}
}

void record_quiet_failure(nb::handle model, const std::string &statement, const std::string &error) {
	nb::object list = state_get(model, &Model::quiet_failures, "_quiet_failures");
	// None counts as no list yet. The new list is stored before the append, so the entry lands in
	// the one the model holds.
	if (!list.is_valid() || list.is_none()) {
		list = nb::list();
		state_set(model, &Model::quiet_failures, "_quiet_failures", list);
	}
	list.attr("append")(nb::make_tuple(nb::str(statement.c_str()), nb::str(error.c_str())));
}

namespace {

// AttributeError is what lets hasattr() and getattr() with a default treat the field as missing.
[[noreturn]] void absent(const char *name) {
	raise_error(PyExc_AttributeError, std::string("'Model' object has no attribute '") + name + "'");
}

// A property with a deleter: nanobind's own properties cannot be deleted, and the fields that are
// absent until set must become absent again on `del`.
void property(nb::class_<Model> &cls, const char *name, std::function<nb::object(Model &)> get,
              std::function<void(Model &, nb::handle)> set, std::function<void(Model &)> del) {
	nb::object fget = nb::cpp_function([get](Model &m) { return get(m); });
	// none() lets Python assign None, which for an object field is a stored value and not absence.
	nb::object fset =
	    nb::cpp_function([set](Model &m, nb::handle v) { set(m, v); }, nb::arg("self"), nb::arg("value").none());
	// An empty `del` gives the property no deleter, so `del` on it raises AttributeError.
	nb::object fdel = del ? nb::cpp_function([del](Model &m) { del(m); }) : nb::none();
	cls.attr(name) = nb::module_::import_("builtins").attr("property")(fget, fset, fdel);
}

// The lambdas keep the `name` pointer, not a copy of the text, so it must outlive the class; the
// string literals passed below do.
void object_field(nb::class_<Model> &cls, const char *name, nb::object Model::*field) {
	property(
	    cls, name,
	    [field, name](Model &m) -> nb::object {
		    if (!(m.*field).is_valid()) {
			    absent(name);
		    }
		    return m.*field;
	    },
	    [field](Model &m, nb::handle v) { m.*field = nb::borrow(v); },
	    [field, name](Model &m) {
		    if (!(m.*field).is_valid()) {
			    absent(name);
		    }
		    (m.*field).reset();
	    });
}

void flag_field(nb::class_<Model> &cls, const char *name, bool Model::*field) {
	property(
	    cls, name, [field](Model &m) -> nb::object { return nb::bool_(m.*field); },
	    [field](Model &m, nb::handle v) { m.*field = truthy(v); }, {});
}

// Absence is judged by the optional, not by the number, so a stored 0 reads back as 0.
void optional_int_field(nb::class_<Model> &cls, const char *name, std::optional<std::int64_t> Model::*field) {
	property(
	    cls, name,
	    [field, name](Model &m) -> nb::object {
		    if (!(m.*field)) {
			    absent(name);
		    }
		    return nb::int_(*(m.*field));
	    },
	    [field](Model &m, nb::handle v) { m.*field = nb::cast<std::int64_t>(v); },
	    [field, name](Model &m) {
		    if (!(m.*field)) {
			    absent(name);
		    }
		    (m.*field).reset();
	    });
}

} // namespace

nb::object state_attr(nb::handle model, nb::object Model::*field, const char *name) {
	if (Model *m = as_model(model)) {
		if (!(m->*field).is_valid()) {
			absent(name);
		}
		return m->*field;
	}
	return model.attr(name);
}

// A stored None is returned as it is; the fallback stands in only for an absent field.
nb::object state_or(nb::handle model, nb::object Model::*field, const char *name, nb::handle fallback) {
	nb::object v = state_get(model, field, name);
	return v.is_valid() ? v : nb::borrow(fallback);
}

// `absent` matters only off a Model, whose flags have a value from the start. The parameter hides
// the helper function of the same name here.
bool state_flag(nb::handle model, bool Model::*field, const char *name, bool absent) {
	if (Model *m = as_model(model)) {
		return m->*field;
	}
	nb::object v = attr_opt(model, name);
	return v.is_valid() ? truthy(v) : absent;
}

void set_state_flag(nb::handle model, bool Model::*field, const char *name, bool value) {
	if (Model *m = as_model(model)) {
		m->*field = value;
		return;
	}
	nb::setattr(model, name, nb::bool_(value));
}

// The lookup depends on Model having been bound already.
nb::class_<Model> model_class() {
	return nb::borrow<nb::class_<Model>>(nb::type<Model>());
}

// The names given here are the ones Python code uses, and the `name` arguments of the accessors
// above should match them. Flags and `ref_counter` get no deleter because they are never absent.
void bind_model_state(nb::class_<Model> &cls) {
	object_field(cls, "name", &Model::name);
	// Assigning moves the sequence: after storing 10, next_ref_number returns 11.
	property(
	    cls, "ref_counter", [](Model &m) -> nb::object { return nb::int_(m.ref_counter); },
	    [](Model &m, nb::handle v) { m.ref_counter = nb::cast<std::int64_t>(v); }, {});
	flag_field(cls, "use_cpp_compiler", &Model::use_cpp_compiler);
	object_field(cls, "_plan_cache", &Model::plan_cache);
	flag_field(cls, "extension_loaded", &Model::extension_loaded);
	flag_field(cls, "_schema_dirty", &Model::schema_dirty);
	object_field(cls, "_concepts", &Model::concepts);
	object_field(cls, "views", &Model::views);
	object_field(cls, "constraints", &Model::constraints);
	object_field(cls, "_requirements", &Model::requirements);
	object_field(cls, "_pending_rules", &Model::pending_rules);
	object_field(cls, "datalog_rules", &Model::datalog_rules);
	object_field(cls, "_extra_catalog_syncs", &Model::extra_catalog_syncs);
	object_field(cls, "Enum", &Model::enum_base);

	flag_field(cls, "_datalog_data_dirty", &Model::datalog_data_dirty);
	flag_field(cls, "_marking_rule_only", &Model::marking_rule_only);
	flag_field(cls, "_deferring_evaluation", &Model::deferring_evaluation);
	flag_field(cls, "_evaluating_datalog", &Model::evaluating_datalog);
	// Reading and writing are not symmetric. The getter is also true while the calling thread has
	// an entry in solving_threads, but the setter changes only the plain flag, so storing False
	// during such a solve still reads True on that thread.
	cls.def_prop_rw(
	    "_writing_solution", [](Model &m) { return m.writing_solution_here(); },
	    [](Model &m, nb::handle value) { m.writing_solution = truthy(value); }, nb::arg("value").none());
	flag_field(cls, "enable_magic_sets", &Model::enable_magic_sets);
	flag_field(cls, "_datalog_partial", &Model::datalog_partial);

	object_field(cls, "_pending_catalog_batch", &Model::pending_catalog_batch);
	optional_int_field(cls, "_catalog_synced_epoch", &Model::synced_epoch);
	object_field(cls, "_fk_registration_failures", &Model::fk_registration_failures);
	object_field(cls, "_fk_registration_report", &Model::fk_registration_report);
	object_field(cls, "_quiet_failures", &Model::quiet_failures);
	object_field(cls, "_vesk_database_key", &Model::database_key);
	object_field(cls, "_anonymous_property_names", &Model::anonymous_property_names);
	object_field(cls, "_primitive_bridge_names", &Model::primitive_bridge_names);
	optional_int_field(cls, "_df_counter", &Model::df_counter);
	optional_int_field(cls, "_range_counter", &Model::range_counter);
	optional_int_field(cls, "_unique_counter", &Model::unique_counter);
	object_field(cls, "_datalog_evaluated_rules", &Model::datalog_evaluated_rules);
	object_field(cls, "_inferred_semirings", &Model::inferred_semirings);
	object_field(cls, "_default_graph_owners", &Model::default_graph_owners);
}

} // namespace kelvo
