// kelvo_duckdb.proxy (beginning): the statement path with its lock, rule settling, registration
// flush and post-write flags. Interception and cache upkeep come with the rest of the proxy.
#include "kelvo/proxy/connection_proxy.hpp"

#include "kelvo/bindings/submodules.hpp"
#include "kelvo/core/errors.hpp"
#include "kelvo/core/gc.hpp"
#include "kelvo/core/module_attr.hpp"
#include "kelvo/core/pyio.hpp"
#include "kelvo/proxy/statement_text.hpp"

#include <string>

namespace kelvo {

void flush_pending_registrations(nb::handle model, nb::handle via);

namespace {

bool attr_true(nb::handle obj, const char *name) {
	return nb::bool_(nb::getattr(obj, name, nb::bool_(false))).operator bool();
}

// Takes and clears a one-shot marker kept in the proxy's instance dictionary.
bool take_marker(nb::handle self, const char *name) {
	nb::dict d = nb::borrow<nb::dict>(nb::getattr(self, "__dict__"));
	if (!d.contains(name)) {
		return false;
	}
	bool value = nb::bool_(d[name]).operator bool();
	PyDict_DelItemString(d.ptr(), name);
	return value;
}

void settle_rules(nb::handle model) {
	if (!nb::hasattr(model, "flush_and_evaluate") || attr_true(model, "_evaluating_datalog")) {
		return;
	}
	guard_ordinary([&] { model.attr("flush_and_evaluate")(); },
	               [&](nb::python_error &e) {
		               py_print("PROXY EXCEPTION: " + error_text(e));
		               nb::module_::import_("traceback").attr("print_exception")(e.value(),
		                                                                          "file"_a = nb::module_::import_("sys").attr("stdout"));
	               });
}

void mark_written(nb::handle model) {
	nb::setattr(model, "_datalog_data_dirty", nb::bool_(true));
	if (!attr_true(model, "_evaluating_datalog") && !attr_true(model, "_writing_solution")) {
		nb::setattr(model, "datalog_dirty", nb::bool_(true));
	}
}

nb::object execute(nb::handle self, nb::handle sql, nb::args params) {
	auto &proxy = nb::cast<ConnectionProxy &>(self);
	LockHold hold(proxy.lock);
	bool suppress = take_marker(self, "_suppress_registration_flush");
	nb::object model = proxy.model;
	bool text = nb::isinstance<nb::str>(sql);
	if (!model.is_none()) {
		settle_rules(model);
		if (!suppress && !(text && is_schema_only_ddl(sql))) {
			flush_pending_registrations(model, self);
		}
	}
	nb::object result = proxy.con.attr("execute")(sql, *params);
	if (!model.is_none() && text && is_write_statement(sql)) {
		mark_written(model);
	}
	return result;
}

} // namespace

void bind_connection_proxy(nb::module_ &) {
	nb::module_ m = submodule("kelvo_duckdb.proxy");
	bind_reentrant_lock(m);
	nb::class_<ConnectionProxy>(m, "ConnectionProxy", nb::dynamic_attr(), nb::is_weak_referenceable(),
	                            nb::type_slots(gc_slots<ConnectionProxy>()))
	    .def(
	        "__init__",
	        [](ConnectionProxy *p, nb::object con, nb::object model) {
		        new (p) ConnectionProxy{std::move(con), std::move(model), {}};
	        },
	        "con"_a.none(), "model"_a.none() = nb::none())
	    .def_prop_ro("_con", [](ConnectionProxy &p) { return p.con; })
	    .def_prop_ro("_model", [](ConnectionProxy &p) { return p.model; })
	    .def("statement_lock", [](nb::handle self) { return nb::getattr(self, "_lock"); })
	    .def_prop_ro("_lock", [](nb::handle self) {
		    // The lock object is the proxy's own member, handed out without copying.
		    return nb::cast(&nb::cast<ConnectionProxy &>(self).lock, nb::rv_policy::reference_internal, self);
	    })
	    .def("execute", &execute, "sql"_a, "params"_a)
	    .def(
	        "execute_catalog_neutral",
	        [](nb::handle self, nb::handle sql, nb::args params) {
		        auto &proxy = nb::cast<ConnectionProxy &>(self);
		        LockHold hold(proxy.lock);
		        nb::setattr(self, "_suppress_registration_flush", nb::bool_(true));
		        return execute(self, sql, params);
	        },
	        "query"_a, "params"_a)
	    .def("_flush_pending_registrations",
	         [](nb::handle self) {
		         nb::object model = nb::cast<ConnectionProxy &>(self).model;
		         if (!model.is_none()) {
			         guard_ordinary([&] { flush_pending_registrations(model, self); }, [](nb::python_error &) {});
		         }
	         })
	    .def("__getattr__", [](ConnectionProxy &p, const std::string &name) {
		    if (name.rfind("__", 0) == 0) {
			    raise_error(PyExc_AttributeError, name);
		    }
		    return nb::getattr(p.con, name.c_str());
	    });
}

} // namespace kelvo
