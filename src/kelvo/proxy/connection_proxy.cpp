// kelvo_duckdb.proxy: the ConnectionProxy, its statement path and the pass-through of the wrapped
// connection's own methods.
//
// The incremental-view interception and the edge-cache mirroring attach to the statement path
// through the `_fivm_*` and `_mirror_edge_cache` methods, which do nothing yet.
#include "kelvo/proxy/connection_proxy.hpp"

#include "kelvo/bindings/submodules.hpp"
#include "kelvo/core/errors.hpp"
#include "kelvo/core/gc.hpp"
#include "kelvo/core/interp.hpp"
#include "kelvo/core/module_attr.hpp"
#include "kelvo/core/pyio.hpp"
#include "kelvo/proxy/statement_text.hpp"

#include <string>

namespace kelvo {

void flush_pending_registrations(nb::handle model, nb::handle via);

namespace {

constexpr const char *kProxyModule = "kelvo_duckdb.proxy";
// Looking up one of these names through forward sends out queued registrations first.
constexpr const char *kSqlPassthroughs[] = {"cursor",     "query",  "execute_many", "executemany", "begin",
                                            "from_query", "commit", "rollback",     "sql"};
// A subset of the names above: calls that may write, and so are wrapped to keep the caches and
// dirty flags current.
constexpr const char *kWriteCapable[] = {"query", "executemany", "execute_many", "from_query", "sql"};

ConnectionProxy &proxy_of(nb::handle self) {
	return nb::cast<ConnectionProxy &>(self);
}

// A missing attribute reads as false, and a present one is judged by Python's truth rules.
bool attr_true(nb::handle obj, const char *name) {
	return nb::bool_(nb::getattr(obj, name, nb::bool_(false))).operator bool();
}

nb::dict own_dict(nb::handle self) {
	return nb::borrow<nb::dict>(nb::getattr(self, "__dict__"));
}

// Takes and clears a one-shot marker kept in the proxy's instance dictionary.
bool take_marker(nb::handle self, const char *name) {
	nb::dict d = own_dict(self);
	if (!d.contains(name)) {
		return false;
	}
	bool value = nb::bool_(d[name]).operator bool();
	// The marker goes even when its value is false, so it can affect one statement at most.
	PyDict_DelItemString(d.ptr(), name);
	return value;
}

// Runs bookkeeping and drops its ordinary Python errors, so that a statement that succeeded is not
// reported as failed because of what follows it.
template <class Body>
void swallow(Body &&body) {
	guard_ordinary(body, [](nb::python_error &) {});
}

// Lets the model evaluate pending rules before a statement reads their results. It returns at once
// during an evaluation, whose own statements pass through here and would otherwise start another
// one. An ordinary failure is printed with its traceback and the user's statement still runs.
void settle_rules(nb::handle model) {
	if (!nb::hasattr(model, "flush_and_evaluate") || attr_true(model, "_evaluating_datalog")) {
		return;
	}
	guard_ordinary([&] { model.attr("flush_and_evaluate")(); },
	               [&](nb::python_error &e) {
		               py_print("PROXY EXCEPTION: " + error_text(e));
		               nb::module_::import_("traceback")
		                   .attr("print_exception")(e.value(), "file"_a = nb::module_::import_("sys").attr("stderr"));
	               });
}

// Sets the data flag for any write, but leaves datalog_dirty alone while rules are evaluated or a
// solution is written, so those writes do not themselves call for another evaluation.
void mark_written(nb::handle model) {
	nb::setattr(model, "_datalog_data_dirty", nb::bool_(true));
	if (!attr_true(model, "_evaluating_datalog") && !attr_true(model, "_writing_solution")) {
		nb::setattr(model, "datalog_dirty", nb::bool_(true));
	}
}

// Applies what statements that just succeeded did to table shapes. Only ADD COLUMN can be read
// off the text; any other change of one table drops its entry, anything unknown drops them all.
void track_column_schema(nb::handle self, sql_scan::TextView text) {
	constexpr const char *kCache = "kelvo_duckdb.column_cache";
	// Effects are applied in the order the text gives them, so a batch that changes one table
	// twice ends in the right state.
	for (const auto &effect : sql_scan::column_effects(text)) {
		switch (effect.kind) {
		case sql_scan::ColumnEffect::added:
			call_module_function(kCache, "note_column_added", self, py_text(effect.table), py_text(effect.column));
			break;
		case sql_scan::ColumnEffect::dropped:
			call_module_function(kCache, "invalidate", self, py_text(effect.table));
			break;
		case sql_scan::ColumnEffect::everything:
			call_module_function(kCache, "invalidate_all", self);
			// With the whole cache dropped there is no entry left for the remaining effects to
			// correct.
			return;
		}
	}
}

void invalidate_column_cache(nb::handle self) {
	swallow([&] { call_module_function("kelvo_duckdb.column_cache", "invalidate_all", self); });
}

// The memos live in the instance dictionary and are deleted, not emptied, so their absence is what
// marks them as stale.
void invalidate_view_memo(nb::handle self) {
	nb::dict d = own_dict(self);
	for (const char *memo : {"_fivm_views_memo", "_fivm_all_views_memo"}) {
		if (d.contains(memo)) {
			PyDict_DelItemString(d.ptr(), memo);
		}
	}
}

// A proxy without a model has nothing to flush. Ordinary errors are dropped, so a failed
// registration does not stop the statement that set off the flush.
void flush_registrations(nb::handle self) {
	nb::object model = proxy_of(self).model;
	if (!model.is_none()) {
		swallow([&] { flush_pending_registrations(model, self); });
	}
}

// The second cursor is opened on first use and then kept for the proxy's life. A connection that
// offers no cursor method stands in for it itself.
nb::object aux_con(nb::handle self) {
	auto &proxy = proxy_of(self);
	if (!proxy.aux.is_valid()) {
		nb::object cursor = nb::getattr(proxy.con, "cursor", nb::none());
		proxy.aux = cursor.is_none() ? proxy.con : nb::object(cursor());
	}
	return proxy.aux;
}

// Element 2 of a target must be non-empty for a write to be intercepted. Element 1 is the weight
// its rows are passed on with, where 0 stands for an update, whose old rows leave with -1 and new
// rows enter with 1.
bool has_views(nb::handle target) {
	return !target.is_none() && truthy(target[2]);
}

nb::args no_args() {
	return nb::borrow<nb::args>(nb::tuple());
}

nb::kwargs no_kwargs() {
	return nb::borrow<nb::kwargs>(nb::dict());
}

// Hooks are looked up as Python attributes at each call, so one replaced on the class or the
// instance takes effect.
nb::object hook(nb::handle self, const char *name) {
	return nb::getattr(self, name);
}

// The full path of a statement: settle the rules, flush registrations, run it on the raw
// connection, then update caches, flags and views. The lock is held throughout and has to be
// re-entrant, because a split batch calls this function again on the same thread.
nb::object execute(nb::handle self, nb::handle query, nb::args args, nb::kwargs kwargs) {
	auto &proxy = proxy_of(self);
	LockHold hold(proxy.lock);
	// The marker is taken before the rules are settled; statements run by that evaluation would
	// otherwise consume it in place of the one it was set for.
	bool catalog_neutral = take_marker(self, "_suppress_registration_flush");
	nb::object model = proxy.model;
	nb::object text = nb::str(query);
	if (!model.is_none()) {
		settle_rules(model);
	}
	StatementChars statement(text);
	// The view refers to the characters held by statement, which must therefore live as long as
	// chars is used.
	sql_scan::TextView chars = statement.view();
	// Before the statement it guards: queued registrations ahead of a BEGIN go out in autocommit.
	if (!catalog_neutral && !sql_scan::is_schema_only_ddl(chars)) {
		flush_registrations(self);
	}
	bool plain_call = nb::len(args) == 0 && nb::len(kwargs) == 0;
	// Only a call without parameters is split, since nothing here says which statement each
	// parameter belongs to. If the text cannot be parsed, parts stays None and the text runs
	// whole, so the user gets the error from DuckDB's own execute.
	if (plain_call) {
		nb::object parts = nb::none();
		swallow([&] {
			nb::list texts;
			for (nb::handle s : proxy.con.attr("extract_statements")(text)) {
				texts.append(s.attr("query"));
			}
			parts = texts;
		});
		// A write whose rows the engine must be told about runs alone, so DuckDB reports them.
		if (!parts.is_none() && nb::len(parts) > 1 && truthy(hook(self, "_fivm_any_statement_is_intercepted")(parts))) {
			nb::object res = nb::none();
			for (nb::handle part : parts) {
				// The marker was used up above, so it is set again for each part; without this the
				// parts would flush registrations after all. The caller gets the result of the
				// last part.
				if (catalog_neutral) {
					own_dict(self)["_suppress_registration_flush"] = nb::bool_(true);
				}
				res = execute(self, part, no_args(), no_kwargs());
			}
			return res;
		}
	}
	nb::object target = nb::none();
	swallow([&] { target = hook(self, "_fivm_returning_target")(text); });
	nb::list old_rows;
	// The old rows of an update can be read only before it runs. When the hook cannot supply them
	// the target is dropped and the statement runs as an ordinary one, since new rows without the
	// old ones would give a wrong difference.
	if (has_views(target) && nb::int_(target[1]).equal(nb::int_(0))) {
		nb::object stmt = py_text(sql_scan::strip_leading_ctes(sql_scan::strip_trailing_semicolons(chars)));
		nb::object read = hook(self, "_fivm_rows_matching_update")(stmt, target[0], args, target[3], target[4]);
		if (read.is_none()) {
			target = nb::none();
		} else {
			old_rows = nb::list(read);
		}
	}
	nb::object res;
	nb::object written_rows = nb::list();
	bool intercepted = has_views(target);
	try {
		if (intercepted) {
			// The semicolon has to go before the clause is added: DELETE FROM t; becomes DELETE
			// FROM t RETURNING *.
			nb::str returning = py_text(sql_scan::strip_trailing_semicolons(chars) + U" RETURNING *");
			res = proxy.con.attr("execute")(returning, *args, **kwargs);
			written_rows = res.attr("fetchall")();
		} else {
			// The query goes on as the caller gave it, not as the text made from it for scanning.
			res = proxy.con.attr("execute")(query, *args, **kwargs);
		}
	} catch (nb::python_error &e) {
		if (!is_ordinary(e)) {
			throw;
		}
		// A failed statement can abort the transaction, and with it shapes already recorded.
		invalidate_column_cache(self);
		invalidate_view_memo(self);
		throw;
	}

	// The statement has succeeded from here on. Each step below is guarded separately, so a
	// failure in one does not keep the others from running.
	swallow([&] {
		if (sql_scan::mentions_view_registration(chars)) {
			invalidate_view_memo(self);
		}
	});
	swallow([&] {
		// This statement wiped the catalog every model of the database shares, unless a resync of
		// ours issued it and takes its own epoch.
		bool internal = take_marker(self, "_vesk_internal_catalog_clear");
		if (!internal && sql_scan::clears_catalog(chars)) {
			call_module_function("kelvo_duckdb.compiler.catalog_sync", "invalidate_sync_epoch");
		}
	});
	swallow([&] { hook(self, "_warn_if_fivm_view_created_over_populated_tables")(text); });
	swallow([&] { hook(self, "_warn_if_fivm_write_was_not_intercepted")(text, nb::bool_(intercepted)); });
	swallow([&] { track_column_schema(self, chars); });

	swallow([&] {
		nb::object params = args;
		// DuckDB takes the parameters as one list or tuple, which is unwrapped for the hooks:
		// execute(sql, [1, 2]) gives them [1, 2], not a tuple holding that list.
		if (nb::len(args) == 1 && (nb::isinstance<nb::list>(args[0]) || nb::isinstance<nb::tuple>(args[0]))) {
			params = args[0];
		}
		nb::object query_str = text.attr("strip")();
		if (!model.is_none() && sql_scan::is_write_statement(chars)) {
			mark_written(model);
		}
		// Without a target the hook works from the text. An update changing a row from 5 to 7
		// sends the old row with -1 and then the new one with 1; other intercepted writes send
		// their rows once, with the weight from the target. A target without views propagates
		// nothing.
		swallow([&] {
			if (target.is_none()) {
				hook(self, "_fivm_intercept")(query_str, params);
			} else if (intercepted && nb::int_(target[1]).equal(nb::int_(0))) {
				hook(self, "_fivm_propagate_rows")(target[0], -1, old_rows, target[2]);
				hook(self, "_fivm_propagate_rows")(target[0], 1, written_rows, target[2]);
			} else if (intercepted) {
				hook(self, "_fivm_propagate_rows")(target[0], target[1], written_rows, target[2]);
			}
		});
		swallow([&] { hook(self, "_fivm_weighted_intercept")(query_str, params); });
		swallow([&] { hook(self, "_fivm_base_rule_reseed_intercept")(query_str, params); });
		hook(self, "_mirror_edge_cache")(query_str, params);
	});
	return res;
}

// -- pass-through of the wrapped connection -------------------------------------------------------

bool among(const std::string &name, const auto &names) {
	for (const char *n : names) {
		if (name == n) {
			return true;
		}
	}
	return false;
}

// The coarse share of the statement path for a write that did not go through `execute`.
void after_external_write(nb::handle self, nb::handle stmt, nb::handle args) {
	nb::object model = proxy_of(self).model;
	swallow([&] {
		if (!model.is_none()) {
			mark_written(model);
		}
	});
	swallow([&] {
		// A batch carries one parameter set per statement; the text interception reads one
		// statement's values, so only a batch of exactly one set gives it any.
		nb::object params = nb::tuple();
		// The first argument is the statement and the second the parameter sets. executemany(sql,
		// [[1, 2]]) passes [1, 2] on, while [[1], [2]] passes an empty tuple.
		if (nb::len(args) >= 2) {
			nb::object sets = args[1];
			if ((nb::isinstance<nb::list>(sets) || nb::isinstance<nb::tuple>(sets)) && nb::len(sets) == 1 &&
			    (nb::isinstance<nb::list>(sets[0]) || nb::isinstance<nb::tuple>(sets[0]))) {
				params = sets[0];
			}
		}
		hook(self, "_fivm_intercept")(nb::str(stmt).attr("strip")(), params);
	});
}

// Body of a wrapped call such as query or executemany, run with the statement lock already held by
// wrapper. The text is known only when the first positional argument is a string; otherwise the
// call is passed on without any tracking.
nb::object wrapped_locked(nb::handle self, const std::string &name, nb::handle attr, nb::args args, nb::kwargs kwargs) {
	nb::object stmt = nb::str("");
	if (nb::len(args) >= 1 && nb::isinstance<nb::str>(args[0])) {
		stmt = nb::str(args[0]);
	}
	StatementChars statement(stmt);
	sql_scan::TextView chars = statement.view();
	bool is_write = !chars.empty() && sql_scan::is_write_statement(chars);
	if (is_write && (name == "executemany" || name == "execute_many") && nb::len(args) >= 2) {
		nb::object target = nb::none();
		swallow([&] { target = hook(self, "_fivm_returning_target")(stmt); });
		if (has_views(target)) {
			// Each parameter set takes the full statement path, so DuckDB reports its rows.
			nb::object res = nb::none();
			// The result is that of the last set, or None when the batch is empty.
			for (nb::handle params : args[1]) {
				res = execute(self, stmt, nb::borrow<nb::args>(nb::make_tuple(params)), no_kwargs());
			}
			return res;
		}
	}
	// An exception from the raw call leaves here directly, so the bookkeeping below applies to
	// calls that succeeded.
	nb::object result = attr(*args, **kwargs);
	if (!chars.empty()) {
		swallow([&] { track_column_schema(self, chars); });
		swallow([&] {
			if (sql_scan::mentions_view_registration(chars)) {
				invalidate_view_memo(self);
			}
		});
	}
	if (is_write) {
		after_external_write(self, stmt, args);
	}
	return result;
}

nb::object wrapper(nb::handle self, nb::object body) {
	// The returned callable holds a strong reference to the proxy, so the lock it needs exists for
	// as long as the callable does.
	return nb::cpp_function(
	    [self = nb::borrow(self), body = std::move(body)](nb::args args, nb::kwargs kwargs) {
		    // The whole sequence, raw call and bookkeeping, under the statement lock.
		    LockHold hold(proxy_of(self).lock);
		    return body(*args, **kwargs);
	    },
	    nb::name("wrapped"));
}

nb::object wrap_write_capable(nb::handle self, const std::string &name, nb::object attr) {
	nb::object body = nb::cpp_function([self = nb::borrow(self), name, attr](nb::args args, nb::kwargs kwargs) {
		return wrapped_locked(self, name, attr, args, kwargs);
	});
	return wrapper(self, body);
}

// A rollback can undo DDL the caches already recorded, like a statement failing in `execute`.
// It takes the statement lock, so it never lands inside another thread's statement sequence.
nb::object wrap_rollback(nb::handle self, nb::object attr) {
	nb::object body = nb::cpp_function([self = nb::borrow(self), attr](nb::args args, nb::kwargs kwargs) {
		// The caches are dropped after the rollback, so that no entry describes tables as they
		// stood before it.
		nb::object result = attr(*args, **kwargs);
		swallow([&] {
			invalidate_column_cache(self);
			invalidate_view_memo(self);
		});
		return result;
	});
	return wrapper(self, body);
}

// Python calls __getattr__ only after normal lookup fails, so the proxy's own methods take
// precedence. Names starting with two underscores are refused, which keeps Python's protocol
// probes from finding the wrapped connection's special methods.
nb::object forward(nb::handle self, const std::string &name) {
	if (name.rfind("__", 0) == 0) {
		raise_error(PyExc_AttributeError, name);
	}
	if (among(name, kSqlPassthroughs)) {
		// The flush happens when the attribute is looked up, not when it is called; in
		// con.query(sql) that is just before the call.
		flush_registrations(self);
	}
	nb::object attr = nb::getattr(proxy_of(self).con, name.c_str());
	bool callable = PyCallable_Check(attr.ptr());
	if (callable && among(name, kWriteCapable)) {
		return wrap_write_capable(self, name, attr);
	}
	if (callable && name == "rollback") {
		return wrap_rollback(self, attr);
	}
	if (callable && (name == "begin" || name == "commit")) {
		// Beginning and committing leave recorded table shapes valid, so these calls need the lock
		// but no invalidation.
		return wrapper(self, attr);
	}
	// Other attributes are returned as they are, and calling one does not take the statement lock.
	return attr;
}

nb::object frozen(const auto &names) {
	nb::list items;
	for (const char *n : names) {
		items.append(n);
	}
	return nb::module_::import_("builtins").attr("frozenset")(items);
}

} // namespace

void bind_connection_proxy(nb::module_ &) {
	nb::module_ m = submodule(kProxyModule);
	bind_reentrant_lock(m);
	// The dynamic attributes give each proxy the dictionary in which markers and memos are kept,
	// and the type slots let Python's collector see the references held in C++ members.
	nb::class_<ConnectionProxy> cls(m, "ConnectionProxy", nb::dynamic_attr(), nb::is_weak_referenceable(),
	                                nb::type_slots(gc_slots<ConnectionProxy>()));
	cls.attr("_SQL_PASSTHROUGHS") = frozen(kSqlPassthroughs);
	cls.attr("_WRITE_CAPABLE_PASSTHROUGHS") = frozen(kWriteCapable);
	cls.def(
	       "__init__",
	       [](ConnectionProxy *p, nb::object con, nb::object model) {
		       // The object is built in place because nanobind hands __init__ allocated but
		       // unconstructed memory.
		       new (p) ConnectionProxy{std::move(con), std::move(model), {}, {}};
	       },
	       "con"_a.none(), "model"_a.none() = nb::none())
	    .def_prop_ro("_con", [](ConnectionProxy &p) { return p.con; })
	    .def_prop_ro("_model", [](ConnectionProxy &p) { return p.model; })
	    .def("statement_lock", [](nb::handle self) { return nb::getattr(self, "_lock"); })
	    .def_prop_ro("_lock",
		             [](nb::handle self) {
		                 // The lock object is the proxy's own member, handed out without copying.
		                 return nb::cast(&proxy_of(self).lock, nb::rv_policy::reference_internal, self);
	                 })
	    .def("execute", &execute, "query"_a, "args"_a, "kwargs"_a)
	    .def(
	        "execute_catalog_neutral",
	        [](nb::handle self, nb::handle query, nb::args args, nb::kwargs kwargs) {
		        // Held from the flag to its statement's end, so no other thread's statement takes it.
		        LockHold hold(proxy_of(self).lock);
		        // execute takes this marker as its first step after locking, so it has to be set
		        // immediately before the call.
		        own_dict(self)["_suppress_registration_flush"] = nb::bool_(true);
		        return execute(self, query, args, kwargs);
	        },
	        "query"_a, "args"_a, "kwargs"_a)
	    .def(
	        "_track_column_schema",
	        [](nb::handle self, nb::handle query) { track_column_schema(self, StatementChars(query).view()); },
	        "query_str"_a)
	    .def("_invalidate_column_cache", &invalidate_column_cache)
	    .def("_invalidate_fivm_view_memo", &invalidate_view_memo)
	    .def("_flush_pending_registrations", &flush_registrations)
	    .def(
	        "_fivm_table_columns",
	        [](nb::handle self, nb::handle table) -> nb::object {
		        nb::object model = proxy_of(self).model;
		        if (model.is_none()) {
			        return nb::none();
		        }
		        // Columns come from the shared cache through the model, so a proxy without a model
		        // answers None above.
		        return call_module_function("kelvo_duckdb.column_cache", "get_columns", model, table);
	        },
	        "table_name"_a.none())
	    .def("_aux_con", &aux_con)
	    .def("_wrap_write_capable", &wrap_write_capable, "name"_a, "attr"_a)
	    .def("_wrapped_locked", &wrapped_locked, "name"_a, "attr"_a, "args"_a, "kwargs"_a)
	    .def("_wrap_rollback", &wrap_rollback, "attr"_a)
	    .def("_after_external_write", &after_external_write, "stmt"_a, "args"_a)
	    .def("__getattr__", &forward, "name"_a);

	// Where the incremental-view interception and the edge-cache mirroring attach.
	cls.def(
	       "_fivm_any_statement_is_intercepted", [](nb::handle, nb::handle) { return false; }, "parts"_a)
	    .def(
	        "_fivm_returning_target", [](nb::handle, nb::handle) { return nb::none(); }, "query_str"_a)
	    .def(
	        "_fivm_rows_matching_update", [](nb::handle, nb::args) { return nb::none(); }, "args"_a)
	    .def(
	        "_fivm_propagate_rows", [](nb::handle, nb::args) {}, "args"_a)
	    .def(
	        "_fivm_intercept", [](nb::handle, nb::handle, nb::handle) {}, "query_str"_a, "params"_a)
	    .def(
	        "_fivm_weighted_intercept", [](nb::handle, nb::handle, nb::handle) {}, "query_str"_a, "params"_a)
	    .def(
	        "_fivm_base_rule_reseed_intercept", [](nb::handle, nb::handle, nb::handle) {}, "query_str"_a, "params"_a)
	    .def(
	        "_warn_if_fivm_view_created_over_populated_tables", [](nb::handle, nb::handle) {}, "query_str"_a)
	    .def(
	        "_warn_if_fivm_write_was_not_intercepted", [](nb::handle, nb::handle, nb::handle) {}, "query_str"_a,
	        "intercepted"_a)
	    .def("_mirror_edge_cache", [](nb::handle, nb::handle, nb::handle) { return false; }, "query_str"_a, "params"_a);
}

} // namespace kelvo
