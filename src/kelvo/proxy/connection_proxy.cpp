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
		                                                                          "file"_a = nb::module_::import_("sys").attr("stderr"));
	               });
}

void mark_written(nb::handle model) {
	nb::setattr(model, "_datalog_data_dirty", nb::bool_(true));
	if (!attr_true(model, "_evaluating_datalog") && !attr_true(model, "_writing_solution")) {
		nb::setattr(model, "datalog_dirty", nb::bool_(true));
	}
}

nb::object group_or(nb::handle match, int a, int b) {
	nb::object first = match.attr("group")(a);
	return (!first.is_none() && PyObject_IsTrue(first.ptr())) ? first : nb::object(match.attr("group")(b));
}

// Applies what statements that just succeeded did to table shapes. Only ADD COLUMN can be read
// off the text; any other change of one table drops its entry, anything unknown drops them all.
void track_column_schema(nb::handle self, nb::handle query) {
	nb::module_ px = nb::module_::import_("kelvo_duckdb.proxy");
	nb::module_ cache = nb::module_::import_("kelvo_duckdb.column_cache");
	for (nb::handle stmt : px.attr("_split_statements")(query)) {
		if (!PyObject_IsTrue(stmt.attr("strip")().ptr())) {
			continue;
		}
		nb::object m = px.attr("_ALTER_ADD_COLUMN_RE").attr("match")(stmt);
		if (!m.is_none()) {
			cache.attr("note_column_added")(self, group_or(m, 1, 2), group_or(m, 3, 4));
			continue;
		}
		m = px.attr("_DDL_TABLE_RE").attr("match")(stmt);
		if (!m.is_none()) {
			cache.attr("invalidate")(self, group_or(m, 1, 2));
			continue;
		}
		if (!px.attr("_SCHEMA_CONTEXT_RE").attr("match")(stmt).is_none() ||
		    px.attr("_COLUMN_SAFE_LEADING_RE").attr("match")(stmt).is_none()) {
			cache.attr("invalidate_all")(self);
			return;
		}
	}
}

void invalidate_column_cache(nb::handle self) {
	guard_ordinary([&] { call_module_function("kelvo_duckdb.column_cache", "invalidate_all", self); },
	               [](nb::python_error &) {});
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
	nb::object result;
	try {
		result = proxy.con.attr("execute")(sql, *params);
	} catch (nb::python_error &) {
		// A failed statement may have changed shapes before it failed; forget what is cached.
		invalidate_column_cache(self);
		throw;
	}
	if (text) {
		// This statement wiped the catalog every model of the database shares, unless a resync
		// of ours issued it and bumps the epoch itself.
		guard_ordinary(
		    [&] {
			    bool internal = take_marker(self, "_vesk_internal_catalog_clear");
			    nb::module_ px = nb::module_::import_("kelvo_duckdb.proxy");
			    nb::object hits = px.attr("_matches_outside_literals")(px.attr("_VESK_CLEAR_CATALOG_RE"), sql);
			    if (!internal && !nb::module_::import_("builtins").attr("next")(hits, nb::none()).is_none()) {
				    call_module_function("kelvo_duckdb.compiler.catalog_sync", "invalidate_sync_epoch");
			    }
		    },
		    [](nb::python_error &) {});
		guard_ordinary([&] { track_column_schema(self, sql); }, [](nb::python_error &) {});
	}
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
	    .def("_track_column_schema", &track_column_schema, "query_str"_a)
	    .def("_invalidate_column_cache", &invalidate_column_cache)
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
