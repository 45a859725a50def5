// kelvo_duckdb.compiler.catalog_sync: the process-wide catalog sync epoch, the resync locks and
// the entry to the rebuild, the retry of refused foreign keys and direct registration of
// compiler-internal concepts. The rebuild itself is in catalog_resync.cpp.
//
// Every model on a database shares the engine's catalog. Whoever clears or changes it outside a
// resync bumps the epoch, so a model whose own schema is unchanged still rebuilds at its next
// sync instead of trusting a catalog that no longer holds its entries.
#include "kelvo/compile/sync/catalog_sync.hpp"

#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/fields.hpp"
#include "kelvo/common/core/held_context.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/module_attr.hpp"
#include "kelvo/common/core/reentrant_lock.hpp"
#include "kelvo/common/core/statement_lock.hpp"
#include "kelvo/common/core/submodules.hpp"
#include "kelvo/common/state/model_state.hpp"
#include "kelvo/compile/sync/binders.hpp"
#include "kelvo/compile/sync/catalog_resync.hpp"
#include "kelvo/database/catalog/catalog_batch.hpp"
#include "kelvo/database/catalog/fk_registration.hpp"
#include "kelvo/database/catalog/runner.hpp"
#include "kelvo/database/proxy/sync_hooks.hpp"
#include "kelvo/database/proxy/transactions.hpp"
#include "kelvo/language/schema/concept.hpp"
#include "kelvo/language/schema/property.hpp"
#include "kelvo/language/schema/registration_rows.hpp"

namespace kelvo {

namespace {

constexpr const char *kModule = "kelvo_duckdb.compiler.catalog_sync";

// The one-element list behind `_SYNC_EPOCH`, which the module holds for readers in Python; a
// reference of its own that lives as long as the process.
PyObject *epoch_cell = nullptr;
// The rebuild as this module binds it, to tell whether a caller replaced it.
PyObject *bound_locked_rebuild = nullptr;

nb::object new_resync_lock() {
	return nb::type<ReentrantLock>()();
}

// A text naming the set of databases attached to the model's connection, computed once per
// model. Empty means no key could be had; it is cached too, so the model keeps the fallback lock.
nb::object database_key(nb::handle model) {
	nb::object cached = state_get(model, &Model::database_key, "_vesk_database_key");
	if (cached.is_valid() && !cached.is_none()) {
		return cached;
	}
	nb::object key = nb::str("");
	// Any failure means "no key": the model then shares the fallback lock, which is only coarser.
	guard_ordinary(
	    [&] {
		    nb::object run = catalog_neutral_runner(model);
		    if (run.is_none()) {
			    return;
		    }
		    nb::list pairs;
		    StatementHold hold(model_con(model));
		    for (nb::handle row : run("PRAGMA database_list").attr("fetchall")()) {
			    pairs.append(nb::make_tuple(row[1], row[2]));
		    }
		    pairs.sort();
		    key = nb::repr(pairs); // "[]" for none: no list renders as the empty text
	    },
	    [&](nb::python_error &) { key = nb::str(""); });
	// An object that takes no attribute keeps no key and asks again next time.
	guard_ordinary([&] { state_set(model, &Model::database_key, "_vesk_database_key", key); },
	               [](nb::python_error &) {});
	return key;
}

// Only a refusal the data can undo is asked again; structural ones stay recorded as they are.
void retry_recorded_fk_failures(nb::handle model) {
	nb::object recorded = state_get(model, &Model::fk_registration_failures, "_fk_registration_failures");
	if (!recorded.is_valid() || recorded.is_none() || !truthy(recorded)) {
		return;
	}
	nb::object con = model_con(model);
	// Inside the caller's transaction the data may still roll back, and the engine cannot take a
	// registered key back: the next rebuild outside it asks again.
	if (con.is_none() || in_transaction(con)) {
		return;
	}
	std::string mark = nb::cast<std::string>(module_attr(kModule, "RETRYABLE"));
	nb::list still_failing;
	for (nb::handle entry : recorded) {
		nb::object error = entry.attr("get")("error", "");
		if (text_of(error).find(mark) == std::string::npos) {
			still_failing.append(entry);
			continue;
		}
		nb::object raw = entry["params"];
		nb::tuple p{nb::handle(raw)}; // a list of parameters becomes a tuple too
		guard_ordinary([&] { register_foreign_key(con, con, p); },
		               [&](nb::python_error &e) {
			               nb::dict again;
			               again["params"] = p;
			               again["error"] = nb::str(e.value());
			               still_failing.append(again);
		               });
	}
	if (nb::len(still_failing) > 0) {
		state_set(model, &Model::fk_registration_failures, "_fk_registration_failures", still_failing);
	} else {
		state_clear(model, &Model::fk_registration_failures, "_fk_registration_failures");
	}
}

} // namespace

nb::object catalog_lock(nb::handle model) {
	nb::object key = database_key(model);
	if (!PyObject_IsTrue(key.ptr())) {
		return module_attr(kModule, "_CATALOG_RESYNC_LOCK");
	}
	nb::object guard = module_attr(kModule, "_DB_LOCKS_GUARD");
	nb::dict locks = nb::borrow<nb::dict>(module_attr(kModule, "_DB_LOCKS"));
	guard.attr("acquire")();
	nb::object lock;
	try {
		if (!locks.contains(key)) {
			locks[key] = new_resync_lock();
		}
		lock = locks[key];
	} catch (...) {
		guard.attr("release")();
		throw;
	}
	guard.attr("release")();
	return lock;
}

// The model connection's statement lock, always taken before the resync lock. A model over a raw
// connection has no proxy to serialise its statements, so it gets a re-entrant lock of its own:
// without one, two threads could interleave a compile with its contradiction read.
nb::object connection_lock(nb::handle model) {
	nb::object con = model_con(model);
	nb::object statement_lock = con.is_none() ? nb::none() : nb::getattr(con, "statement_lock", nb::none());
	if (!statement_lock.is_none()) {
		return statement_lock();
	}
	nb::object own = nb::getattr(model, "_raw_connection_lock", nb::none());
	if (own.is_none()) {
		own = new_resync_lock();
		// A stand-in that takes no attribute gets a fresh lock per call: nothing shares its connection.
		guard_ordinary([&] { nb::setattr(model, "_raw_connection_lock", own); }, [](nb::python_error &) {});
	}
	return own;
}

std::int64_t current_sync_epoch() {
	return nb::cast<std::int64_t>(nb::handle(epoch_cell)[0]);
}

std::int64_t bump_sync_epoch() {
	nb::object lock = module_attr(kModule, "_SYNC_EPOCH_LOCK");
	lock.attr("acquire")();
	std::int64_t value;
	try {
		value = current_sync_epoch() + 1;
		nb::handle cell(epoch_cell);
		cell[0] = value;
	} catch (...) {
		lock.attr("release")();
		throw;
	}
	lock.attr("release")();
	return value;
}

void invalidate_sync_epoch() {
	call_module_function(kModule, "invalidate_sync_epoch");
}

void sync_catalog_to_cpp(nb::handle model, bool force) {
	// Statement lock first, then the database's resync lock: the order every path keeps.
	HeldContext statements(connection_lock(model));
	HeldContext resync(catalog_lock(model));
	nb::object rebuild = module_attr(kModule, "_sync_catalog_to_cpp_locked");
	if (rebuild.ptr() == bound_locked_rebuild) {
		sync_catalog_to_cpp_locked(model, force);
	} else {
		rebuild(model, nb::bool_(force));
	}
}

void bind_catalog_sync(nb::module_ &) {
	SyncHooks hooks;
	hooks.invalidate_sync_epoch = &invalidate_sync_epoch;
	install_hooks(hooks);

	nb::module_ m = submodule(kModule);
	// Read without the lock; written only by _bump_sync_epoch, under it. The lock is a plain leaf
	// lock, never held while another is taken.
	nb::list epoch;
	epoch.append(0);
	epoch_cell = nb::object(epoch).release().ptr();
	m.attr("_SYNC_EPOCH") = epoch;
	m.attr("_SYNC_EPOCH_LOCK") = nb::module_::import_("threading").attr("Lock")();
	m.def("_bump_sync_epoch", &bump_sync_epoch);
	m.def("invalidate_sync_epoch", [] { bump_sync_epoch(); });
	m.attr("_CATALOG_RESYNC_LOCK") = new_resync_lock();
	m.attr("_DB_LOCKS") = nb::dict();
	m.attr("_DB_LOCKS_GUARD") = nb::module_::import_("threading").attr("Lock")();
	m.def("_database_key", &database_key, "model"_a);
	m.def("_catalog_lock", &catalog_lock, "model"_a);
	m.def("_connection_lock", &connection_lock, "model"_a);
	m.attr("RETRYABLE") = "does not reference";
	m.def("_retry_recorded_fk_failures", &retry_recorded_fk_failures, "model"_a);
	m.def("register_cte_concept", &register_cte_concept, "model"_a, "concept"_a, "properties"_a);
	// `force` is any truth value, as Python callers pass it.
	m.def(
	    "sync_catalog_to_cpp", [](nb::handle model, nb::handle force) { sync_catalog_to_cpp(model, truthy(force)); },
	    "model"_a, "force"_a.none() = false);
	bind_catalog_resync(m);
	bound_locked_rebuild = nb::object(m.attr("_sync_catalog_to_cpp_locked")).ptr();
}

} // namespace kelvo
