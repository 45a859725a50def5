// kelvo_duckdb.proxy: the ConnectionProxy as bound (its statement path in statement_path.cpp, the
// pass-through of the wrapped connection's own methods in passthrough.cpp, its hooks'
// built-ins in stage_hooks.cpp), and how the core finds a proxy's statement lock and session.
#include "kelvo/database/proxy/connection_proxy.hpp"
#include "kelvo/database/proxy/binders.hpp"

#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/gc.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/interrupts.hpp"
#include "kelvo/common/core/statement_lock.hpp"
#include "kelvo/common/core/submodules.hpp"
#include "kelvo/common/core/uninitialised.hpp"
#include "kelvo/database/proxy/model_flags.hpp"
#include "kelvo/database/proxy/passthrough.hpp"
#include "kelvo/database/proxy/stage_hooks.hpp"
#include "kelvo/database/proxy/statement_path.hpp"
#include "kelvo/database/proxy/statement_text.hpp"
#include "kelvo/database/proxy/transactions.hpp"

#include <memory>
#include <new>

namespace kelvo {

namespace {

constexpr const char *kProxyModule = "kelvo_duckdb.proxy";

ConnectionProxy &proxy_of(nb::handle self) {
	return proxy_ref(self);
}

// Builds a Python frozenset from a C++ range of names, so Python code that reads the set cannot
// add to it or remove from it.
nb::object frozen(const auto &names) {
	nb::list items;
	for (const char *n : names) {
		items.append(n);
	}
	return nb::module_::import_("builtins").attr("frozenset")(items);
}

// Where the calling thread's statements of a proxy run, for the stop of an interrupted one.
nb::object find_statement_session(nb::handle con) {
	// A proxy whose `__init__` has not completed holds no state to read, so it gets the same
	// answer as an object that is no proxy: an invalid object.
	if (!is_ready_proxy(con)) {
		return nb::object();
	}
	nb::object session;
	// An ordinary Python error here is swallowed and leaves `session` invalid, so looking for a
	// connection to stop does not raise an error of its own.
	guard_ordinary([&] { session = statement_connection(proxy_of(con)); }, [](nb::python_error &) {});
	return session;
}

// The statement lock of a proxy or of a raw connection a proxy wraps, shared with its state.
std::shared_ptr<ReentrantLock> find_statement_lock(nb::handle con) {
	std::shared_ptr<ConnectionState> state = find_connection_state(con);
	// The aliasing constructor points at the lock but shares ownership of the whole
	// ConnectionState. A caller that holds the result keeps the state alive, so the lock cannot be
	// destroyed under it.
	return state ? std::shared_ptr<ReentrantLock>(state, &state->lock) : nullptr;
}

} // namespace

// Works by elimination: each test looks for one reason the full statement path would have work to
// do, and the first one found returns an invalid object. Only a proxy that passes them all hands
// out its connection.
nb::object direct_read_connection(nb::handle con) {
	if (!nb::isinstance<ConnectionProxy>(con) || !nb::inst_ready(con)) {
		return {};
	}
	ConnectionProxy &proxy = proxy_of(con);
	// Must come before `class_hooks` is read below, which would otherwise reflect an earlier look
	// at the class.
	refresh_class_hooks(con, proxy);
	OwnNames own = own_names(con);
	// Hooks count whether they sit on the class or on this one instance. A proxy around another
	// proxy is turned down too, because the inner one has a statement path of its own.
	if (proxy.class_hooks != 0 || own.hooks != 0 || own.suppress_flush || own.internal_clear ||
	    another_session_in_transaction(proxy) || proxy.wraps_proxy) {
		return {};
	}
	nb::handle model = proxy.model;
	// These tests need a model. A proxy made with `model=None` skips them and goes straight on to
	// the catch-up.
	if (!model.is_none() &&
	    (proxy_model::settle_due(model, proxy.library_model) || proxy_model::has_pending_registrations(model))) {
		return {};
	}
	// A read run directly passes none of the proxy's bookkeeping, so the session first takes the
	// registrations and settings other sessions have shared since its last catch-up. Without this,
	// a thread's cursor could miss a frame registered on another thread.
	catch_up(*proxy.state, *session_of(proxy));
	return statement_connection(proxy);
}

void bind_connection_proxy(nb::module_ &) {
	nb::module_ m = submodule(kProxyModule);
	bind_reentrant_lock(m);
	bind_sessions(m);
	// The cast picks the overload of `refuse_beside_open_transaction` that takes a single handle.
	set_statement_lock_finder(&find_statement_lock, static_cast<void (*)(nb::handle)>(&refuse_beside_open_transaction));
	set_statement_session_finder(&find_statement_session);
	// Instances need a dictionary because replaced hooks and markers can be set on a single proxy.
	// The garbage collector slots are there because a proxy owns Python references, its connection
	// and its model, which can form a cycle leading back to it.
	nb::class_<ConnectionProxy> cls(m, "ConnectionProxy", nb::dynamic_attr(), nb::is_weak_referenceable(),
	                                nb::type_slots(gc_slots<ConnectionProxy>()));
	set_proxy_type(cls);
	cls.attr("_SQL_PASSTHROUGHS") = frozen(kSqlPassthroughs);
	cls.attr("_WRITE_CAPABLE_PASSTHROUGHS") = frozen(kWriteCapable);
	// Python calls `__getattr__` only after ordinary lookup fails, so a name bound on this class
	// hides the wrapped connection's method of that name, and other names go to `forward`.
	cls.def(
	       "__init__",
	       [](ConnectionProxy *p, nb::object con, nb::object model) {
		       bool library = !model.is_none() && proxy_model::is_library_model(model);
		       // Looked up while `con` still holds the connection, since it is moved into the
		       // proxy below. For a proxy, this returns the inner proxy's state, so both layers
		       // share one lock and one set of sessions.
		       std::shared_ptr<ConnectionState> state = connection_state_for(con);
		       std::shared_ptr<Session> own;
		       bool wraps = nb::isinstance<ConnectionProxy>(con) && nb::inst_ready(con);
		       // A proxy around a proxy also takes over the inner one's `own` session. Around a
		       // raw connection, `own` stays null.
		       if (wraps) {
			       own = nb::cast<ConnectionProxy &>(con).own;
		       }
		       // Constructs in the storage nanobind has already allocated. `state` is copied
		       // rather than moved because the next line still uses it.
		       new (p) ConnectionProxy{std::move(con), std::move(model), state, std::move(own), {}, library, wraps};
		       // The list holds a plain pointer, so being listed does not keep a proxy alive.
		       state->proxies.push_back(p);
	       },
	       "con"_a.none(), "model"_a.none() = nb::none())
	    .def_prop_ro("_con", [](ConnectionProxy &p) { return statement_connection(p); })
	    .def_prop_ro("_model", [](ConnectionProxy &p) { return p.model; })
	    .def("statement_lock", [](nb::handle self) { return nb::getattr(self, "_lock"); })
	    .def_prop_ro("_lock",
		             [](nb::handle self) {
		                 // The lock object is the proxy's own member, handed out without copying.
		                 return nb::cast(&proxy_of(self).lock(), nb::rv_policy::reference_internal, self);
	                 })
	    .def(
	        "_track_column_schema",
	        [](nb::handle self, nb::handle query) {
		        // The StatementChars temporary lives until the end of this full expression, so the
		        // text behind its view stays valid throughout the call. Keep it all in one
		        // expression.
		        track_column_schema(self, sql_scan::statement_effects(StatementChars(query).view()).columns);
	        },
	        "query_str"_a)
	    .def("_invalidate_column_cache", &invalidate_column_cache)
	    .def("_invalidate_fivm_view_memo", &invalidate_view_memo)
	    .def("_flush_pending_registrations", &flush_proxy_registrations)
	    .def("_fivm_table_columns", &proxy_table_columns, "table_name"_a.none())
	    .def("_aux_con", &proxy_aux_connection)
	    .def("_wrap_write_capable", &wrap_write_capable, "name"_a, "attr"_a)
	    .def("_wrapped_locked", &wrapped_locked, "name"_a, "attr"_a, "args"_a, "kwargs"_a)
	    .def("_wrap_rollback", &wrap_rollback, "attr"_a)
	    .def("_after_external_write", &after_external_write, "stmt"_a, "args"_a)
	    .def("__getattr__", &forward, "name"_a);
	// Adds to the same class object, so the statement methods sit beside those above and are
	// likewise found before `__getattr__`.
	add_statement_methods(cls);

	// The built-in hooks are bound as ordinary Python methods, so a subclass or a single instance
	// can replace one by name. `direct_read_connection` declines when it finds such a replacement.
	cls.def("_fivm_any_statement_is_intercepted", &builtin::any_statement_is_intercepted, "parts"_a.none())
	    .def("_fivm_returning_target", &builtin::returning_target, "query_str"_a.none())
	    .def("_fivm_rows_matching_update", &builtin::rows_matching_update, "stmt"_a.none(), "table"_a.none(),
		     "args"_a.none(), "schema"_a.none(), "alias"_a.none())
	    .def("_fivm_propagate_rows", &builtin::propagate_rows, "table"_a.none(), "multiplicity"_a.none(),
		     "rows"_a.none(), "views"_a.none())
	    .def("_fivm_intercept", &builtin::intercept, "query_str"_a.none(), "params"_a.none())
	    .def("_fivm_weighted_intercept", &builtin::weighted_intercept, "query_str"_a.none(), "params"_a.none())
	    .def("_fivm_base_rule_reseed_intercept", &builtin::base_rule_reseed_intercept, "query_str"_a.none(),
		     "params"_a.none())
	    .def("_warn_if_fivm_view_created_over_populated_tables", &builtin::warn_view_over_populated_tables,
		     "query_str"_a.none())
	    .def("_warn_if_fivm_write_was_not_intercepted", &builtin::warn_write_not_intercepted, "query_str"_a.none(),
		     "intercepted"_a.none())
	    .def("_mirror_edge_cache", &builtin::mirror_edge_cache, "query_str"_a.none(), "params"_a.none());
	// These last two calls stay after the final `def`, so that they work on the class with its
	// methods and built-in hooks already in place.
	refuse_uninitialised(cls);
	note_builtin_hooks(cls);
}

} // namespace kelvo
