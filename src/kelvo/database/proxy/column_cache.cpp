// kelvo_duckdb.column_cache: the columns of a table, per raw DuckDB connection, kept current by
// the proxy's DDL bookkeeping so that frequent probes cost no catalog query.
#include "kelvo/database/proxy/column_cache.hpp"

#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/module_attr.hpp"
#include "kelvo/common/core/statement_lock.hpp"
#include "kelvo/common/core/submodules.hpp"
#include "kelvo/common/state/model_state.hpp"
#include "kelvo/database/catalog/runner.hpp"
#include "kelvo/database/proxy/binders.hpp"
#include "kelvo/database/proxy/proxy_object.hpp"

#include <string>
#include <vector>

namespace kelvo {

namespace {

constexpr const char *kModule = "kelvo_duckdb.column_cache";
constexpr const char *kCacheAttr = "_table_columns_cache";

bool empty_name(nb::handle name) {
	return name.is_none() || !PyObject_IsTrue(name.ptr());
}

// Instance dictionaries only: ordinary attribute access on a proxy falls through to its
// forwarding, which can flush registrations.
nb::object own_entry(nb::handle obj, const char *key) {
	PyObject **dict = _PyObject_GetDictPtr(obj.ptr());
	if (dict && *dict) {
		PyObject *v = PyDict_GetItemString(*dict, key); // borrowed
		if (v) {
			return nb::borrow(v);
		}
	}
	return nb::borrow(obj);
}

nb::object owner_connection(nb::handle owner) {
	return as_model(owner) ? model_con(owner) : own_entry(owner, "con");
}

// The raw connection the cache belongs to: every session of it (each thread's cursor, a cursor
// proxy's) sees one catalog.
nb::object resolve_connection(nb::handle owner) {
	nb::object con = owner_connection(owner);
	// The proxy keeps its connection in C++, not in its instance dictionary.
	if (nb::isinstance<ConnectionProxy>(con)) {
		return nb::cast<ConnectionProxy &>(con).state->raw();
	}
	return own_entry(con, "_con");
}

nb::dict cache_of(nb::handle owner) {
	nb::object con = resolve_connection(owner);
	if (con.is_none()) {
		return nb::dict();
	}
	nb::object registry = module_attr(kModule, "_CACHES");
	nb::object cache;
	try {
		cache = registry.attr("get")(con);
		if (cache.is_none()) {
			cache = nb::dict();
			registry[con] = cache;
		}
	} catch (nb::python_error &e) {
		if (!e.matches(PyExc_TypeError)) {
			throw;
		}
		return nb::dict(); // not weakly referenceable: nothing is remembered
	}
	// The attribute only shows the cache on its owner; an owner that refuses it (a raw connection)
	// is served all the same.
	guard_ordinary(
	    [&] {
		    nb::object held = nb::getattr(owner, kCacheAttr, nb::none());
		    if (!held.is(cache)) {
			    nb::setattr(owner, kCacheAttr, cache);
		    }
	    },
	    [](nb::python_error &) {});
	return nb::borrow<nb::dict>(cache);
}

nb::object key_of(nb::handle table) {
	return nb::str(table).attr("lower")();
}

nb::object pick_owning_table(nb::handle run, nb::dict groups) {
	nb::object row = nb::none();
	// No answer is an answer too: the first place in sort order wins then.
	guard_ordinary([&] { row = run("SELECT current_database(), current_schema()").attr("fetchone")(); },
	               [&](nb::python_error &) { row = nb::none(); });
	if (!row.is_none()) {
		nb::object here = nb::make_tuple(row[0], row[1]);
		if (groups.contains(here)) {
			return groups[here];
		}
		std::vector<nb::object> same_schema;
		for (auto [key, cols] : groups) {
			if (key[1].equal(row[1])) {
				same_schema.push_back(nb::borrow(cols));
			}
		}
		if (same_schema.size() == 1) {
			return same_schema[0];
		}
	}
	nb::object first = nb::module_::import_("builtins").attr("min")(groups.attr("keys")());
	return groups[first];
}

nb::object get_columns(nb::handle model, nb::handle table) {
	if (empty_name(table)) {
		return nb::none();
	}
	nb::dict cache = cache_of(model);
	nb::object key = key_of(table);
	if (cache.contains(key) && !nb::object(cache[key]).is_none()) {
		return cache[key];
	}
	nb::object run = catalog_neutral_runner(model);
	if (run.is_none()) {
		return nb::none();
	}
	// The read and its fetches together (and the owning table's pick after them).
	StatementHold hold(model_con(model));
	nb::object rows;
	bool failed = false;
	// A catalog look-up that fails tells nothing about the table: no columns known, nothing kept.
	guard_ordinary(
	    [&] {
		    rows = run("SELECT database_name, schema_name, column_name FROM duckdb_columns() WHERE lower(table_name) = "
			           "lower(?) AND NOT internal ORDER BY column_index",
			           nb::make_tuple(table)) // bound, so no name can change the statement
			           .attr("fetchall")();
	    },
	    [&](nb::python_error &) { failed = true; });
	if (failed || nb::len(rows) == 0) {
		return nb::none(); // a table about to be created must not be remembered as empty
	}
	// One list per (database, schema): ordering by column index interleaves same-named tables.
	nb::dict groups;
	for (nb::handle r : rows) {
		nb::object place = nb::make_tuple(r[0], r[1]);
		if (!groups.contains(place)) {
			groups[place] = nb::list();
		}
		groups[place].attr("append")(r[2]);
	}
	nb::object answer =
	    nb::len(groups) == 1 ? nb::object(nb::list(groups.values())[0]) : pick_owning_table(run, groups);
	cache[key] = answer;
	return answer;
}

bool has_name(nb::handle columns, nb::handle name) {
	nb::object wanted = nb::str(name).attr("lower")();
	for (nb::handle c : columns) {
		if (nb::str(c).attr("lower")().equal(wanted)) {
			return true;
		}
	}
	return false;
}

void note_column_added(nb::handle owner, nb::handle table, nb::handle column) {
	if (empty_name(table) || empty_name(column)) {
		return;
	}
	nb::dict cache = cache_of(owner);
	nb::object key = key_of(table);
	if (!cache.contains(key)) {
		return; // a list made up from one column would be wrong; the first look-up reads it whole
	}
	nb::object columns = cache[key];
	if (!columns.is_none() && !has_name(columns, column)) {
		columns.attr("append")(column);
	}
}

void invalidate(nb::handle owner, nb::handle table) {
	if (empty_name(table)) {
		return;
	}
	cache_of(owner).attr("pop")(key_of(table), nb::none());
}

void invalidate_all(nb::handle owner) {
	cache_of(owner).clear();
}

} // namespace

bool column_exists(nb::handle model, nb::handle table, nb::handle column) {
	if (empty_name(column)) {
		return false;
	}
	nb::object columns = get_columns(model, table);
	return !columns.is_none() && nb::len(columns) > 0 && has_name(columns, column);
}

bool column_listing_vouched(nb::handle model) {
	nb::object con = resolve_connection(model);
	if (con.is_none()) {
		return true;
	}
	try {
		return !contains(module_attr(kModule, "_UNTRACKED"), con);
	} catch (nb::python_error &e) {
		if (!e.matches(PyExc_TypeError)) {
			throw;
		}
		return true; // not weakly referenceable: never handed to the proxy, so never marked
	}
}

void note_untracked_ddl_path(nb::handle owner) {
	nb::object con = resolve_connection(owner);
	if (con.is_none()) {
		return;
	}
	guard_ordinary([&] { module_attr(kModule, "_UNTRACKED").attr("add")(con); },
	               [](nb::python_error &) {}); // a connection that cannot be remembered has no cache either
}

nb::object raw_connection(nb::handle owner) {
	nb::object con = owner_connection(owner);
	if (nb::isinstance<ConnectionProxy>(con)) {
		auto &proxy = nb::cast<ConnectionProxy &>(con);
		if (!proxy.wraps_proxy) {
			catch_up(*proxy.state, *session_of(proxy)); // statements run on it next
		}
		return statement_connection(proxy);
	}
	return own_entry(con, "_con");
}

void forget_table_columns(nb::handle owner, nb::handle table) {
	invalidate(owner, table);
}

nb::object table_columns_cached(nb::handle model, nb::handle table) {
	return get_columns(model, table);
}

bool table_exists(nb::handle model, nb::handle table) {
	nb::object columns = get_columns(model, table);
	return !columns.is_none() && nb::len(columns) > 0;
}

void note_table_created(nb::handle owner, nb::handle table, const std::vector<std::string> &columns) {
	if (empty_name(table) || columns.empty()) {
		return;
	}
	nb::list names;
	for (const std::string &c : columns) {
		names.append(nb::str(c.data(), c.size()));
	}
	cache_of(owner)[key_of(table)] = names;
}

void bind_column_cache(nb::module_ &) {
	nb::module_ m = submodule(kModule);
	m.attr("_CACHES") = nb::module_::import_("weakref").attr("WeakKeyDictionary")();
	m.attr("_UNTRACKED") = nb::module_::import_("weakref").attr("WeakSet")();
	m.attr("_CACHE_ATTR") = kCacheAttr;
	m.def("get_columns", &get_columns, "model"_a.none(), "table_name"_a.none());
	m.def("column_exists", &column_exists, "model"_a.none(), "table_name"_a.none(), "column_name"_a.none());
	m.def("note_column_added", &note_column_added, "owner"_a.none(), "table_name"_a.none(), "column_name"_a.none());
	m.def("invalidate", &invalidate, "owner"_a.none(), "table_name"_a.none());
	m.def("invalidate_all", &invalidate_all, "owner"_a.none());
	m.def("column_listing_vouched", &column_listing_vouched, "model"_a.none());
	m.def("note_untracked_ddl_path", &note_untracked_ddl_path, "owner"_a.none());
	m.def("_resolve_connection", &resolve_connection, "owner"_a.none());
	m.def("_cache", &cache_of, "owner"_a.none());
	m.def("_pick_owning_table", &pick_owning_table, "run"_a, "groups"_a);
}

} // namespace kelvo
