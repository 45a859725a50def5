/*
 * Turns Python values into the text the engine takes, reads fields and bridge maps off the proxy's
 * model, and fetches rows and column layouts from a connection. A missing model, key, row or table
 * comes back as None or an empty layout, so callers test for it instead of catching an error. The
 * reads of rows meet in the rows_of that calls statement_rows; first_row and table_layout build on
 * it, and fallback_columns joins table_layout to the follow-up cursor.
 */
#include "kelvo/rules/fivm/upkeep_reads.hpp"
#include "kelvo/rules/fivm/upkeep.hpp"

#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/statement_lock.hpp"
#include "kelvo/database/load/sql_text.hpp"
#include "kelvo/database/proxy/connection_proxy.hpp"
#include "kelvo/database/proxy/instance_entries.hpp"
#include "kelvo/database/proxy/statement_text.hpp"
#include "kelvo/database/proxy/write_shapes.hpp"

namespace kelvo::fivm_upkeep {

ConnectionProxy &proxy_of(nb::handle self) {
	return proxy_ref(self);
}

// The reference does not keep obj alive: calling it gives None once obj is gone, which
// settle_snapshots and transaction_ended test before they use a held proxy. An object that cannot
// be weakly referenced raises here.
nb::object weak_reference(nb::handle obj) {
	PyObject *ref = PyWeakref_NewRef(obj.ptr(), nullptr);
	if (!ref) {
		throw nb::python_error();
	}
	return nb::steal(ref);
}

// mapping.get(key): a dictionary read in place, any other mapping by its item look-up.
nb::object get_or_none(nb::handle mapping, nb::handle key) {
	if (PyDict_Check(mapping.ptr())) {
		// A null result means either a missing key or a failed hash or comparison; only
		// PyErr_Occurred tells them apart. The dictionary lends its reference, hence borrow here,
		// while PyObject_GetItem below hands over a new one, hence steal.
		PyObject *value = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
		if (!value && PyErr_Occurred()) {
			throw nb::python_error();
		}
		return value ? nb::borrow(value) : nb::none();
	}
	PyObject *value = PyObject_GetItem(mapping.ptr(), key.ptr());
	if (!value) {
		// Only KeyError counts as a missing key. It must be cleared before returning, or the
		// pending error would surface in a later, unrelated Python call.
		if (!PyErr_ExceptionMatches(PyExc_KeyError)) {
			throw nb::python_error();
		}
		PyErr_Clear();
		return nb::none();
	}
	return nb::steal(value);
}

nb::object lower(nb::handle text) {
	return text.attr("lower")();
}

// str(h): nb::str of an object that is no text keeps the object as it is.
nb::object to_text(nb::handle h) {
	PyObject *t = PyObject_Str(h.ptr());
	if (!t) {
		throw nb::python_error();
	}
	return nb::steal(t);
}

std::string text_of(nb::handle h) {
	return nb::cast<std::string>(to_text(h));
}

// A value as it travels to the engine: None for NULL, else its text.
nb::object value_text(nb::handle v) {
	// The None test comes first because str(None) would send a NULL as the word "None". A row (1,
	// None, 'a') thus leaves texts_of as ['1', None, 'a'].
	return v.is_none() ? nb::none() : to_text(v);
}

nb::list texts_of(nb::handle row) {
	nb::list out;
	for (nb::handle v : row) {
		out.append(value_text(v));
	}
	return out;
}

nb::object model_field(nb::handle proxy, const char *name) {
	nb::handle model = proxy_of(proxy).model;
	if (model.is_none()) {
		return nb::none();
	}
	// A model without the attribute gives None, the same as a proxy without a model.
	return nb::getattr(model, name, nb::none());
}

// The entries of a model field of the weighted bridge under the lower-cased table name.
nb::object meta_entries(nb::handle proxy, const char *field, nb::handle table) {
	nb::object meta = model_field(proxy, field);
	if (meta.is_none() || !truthy(meta)) {
		return nb::none();
	}
	nb::object entries = get_or_none(meta, lower(table));
	// An empty map and an empty entry both become None, so a caller that gets something else has
	// at least one entry to loop over.
	return entries.is_none() || !truthy(entries) ? nb::none() : entries;
}

nb::object own_or_none(nb::handle self, const EntryKey &key) {
	PyObject *v = own_entry(self, key);
	return v ? nb::borrow(v) : nb::none();
}

nb::object table_columns(nb::handle proxy, nb::handle table) {
	return proxy_table_columns(proxy, table);
}

nb::object follow_up(nb::handle proxy) {
	return proxy_aux_connection(proxy);
}

nb::object rows_of(nb::handle con, nb::handle sql, nb::handle params) {
	return statement_rows(con, sql, params);
}

nb::object rows_of(nb::handle con, const std::string &sql, nb::handle params) {
	// Wrapping the text in nb::str selects the overload above, so this call does not recurse.
	return rows_of(con, nb::str(sql.data(), sql.size()), params);
}

nb::object first_row(nb::handle con, const std::string &sql, nb::handle params) {
	nb::object rows = rows_of(con, sql, params);
	return nb::len(rows) == 0 ? nb::none() : nb::object(rows[0]);
}

bool keeps_views(nb::handle proxy) {
	return !proxy_of(proxy).model.is_none();
}

// The text fallbacks run after the caller's statement, whose pending result the column cache's own
// read (through the proxy's statement path) would replace: they read the columns on the cursor.
nb::object fallback_columns(nb::handle proxy, nb::handle table) {
	auto layout = table_layout(follow_up(proxy), text_of(table));
	if (layout.empty()) {
		return nb::none();
	}
	nb::list out;
	for (const auto &column : layout) {
		out.append(nb::str(column.first.c_str()));
	}
	return out;
}

std::string repr_of(nb::handle h) {
	return text_of(nb::repr(h));
}

nb::list texts_list(const std::vector<sql_scan::Text> &items) {
	nb::list out;
	for (const auto &t : items) {
		out.append(py_text(t));
	}
	return out;
}

nb::object without_comments(nb::handle query) {
	std::optional<sql_scan::Text> out = sql_scan::without_comments(scan_text(query));
	if (!out) {
		return nb::borrow(query);
	}
	return py_text(sql_scan::stripped(*out));
}

std::vector<std::pair<std::string, std::string>> table_layout(nb::handle con, const std::string &table) {
	// Lower-casing both sides makes the match ignore case. The schema and database conditions keep
	// out the columns of a same-named table elsewhere, which would otherwise be mixed into one
	// layout.
	nb::object rows = rows_of(con,
	                          "SELECT column_name, data_type FROM duckdb_columns() WHERE lower(table_name) = lower(?) "
	                          "AND schema_name = current_schema() AND database_name = current_database() ORDER BY "
	                          "column_index",
	                          nb::make_tuple(table));
	std::vector<std::pair<std::string, std::string>> out;
	for (nb::handle r : rows) {
		out.emplace_back(text_of(r[0]), text_of(r[1]));
	}
	return out;
}

std::string layout_text(const std::vector<std::pair<std::string, std::string>> &layout) {
	std::string out;
	for (const auto &[name, type] : layout) {
		// The separator is left out only while out is empty, so an empty layout gives an empty
		// text and n columns give n - 1 commas.
		out += (out.empty() ? "" : ", ") + quote_identifier(name) + " " + type;
	}
	return out;
}

} // namespace kelvo::fivm_upkeep
