#include "kelvo/rules/fivm/upkeep.hpp"
#include "kelvo/rules/fivm/binders.hpp"

#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/statement_lock.hpp"
#include "kelvo/database/load/sql_text.hpp"
#include "kelvo/database/proxy/connection_proxy.hpp"
#include "kelvo/database/proxy/instance_entries.hpp"
#include "kelvo/database/proxy/model_flags.hpp"
#include "kelvo/database/proxy/neighbours.hpp"
#include "kelvo/database/proxy/statement_text.hpp"
#include "kelvo/database/proxy/view_upkeep_hooks.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo::fivm_upkeep {

namespace {

using neighbours::Replacement;
using neighbours::replacement;

constinit EntryKey kWarned("_fivm_warned");
constinit EntryKey kBooleanMemo("_fivm_views_memo");
constinit EntryKey kAllMemo("_fivm_all_views_memo");
constinit EntryKey kRegisteredTables("_fivm_registered_tables");
constinit EntryKey kWeightedMeta("_fivm_weighted_bridge_meta");
constinit EntryKey kReseedMeta("_fivm_base_rule_reseed_meta");

constexpr const char *kBooleanCall = "SELECT vesk_fivm_propagate(?, ?, ?, ?, 'true', false)";
constexpr const char *kWeightedCall = "SELECT vesk_fivm_propagate(?, ?, ?, ?, ?, false)";
constexpr const char *kSeedCall = "SELECT vesk_fivm_propagate(?, ?, 1, ?, ?)";
// A statement's rows in one call: the view, the table, the change and the rows, then the payload
// of every row (a Boolean view's true) or each row's own (a weighted view's weights).
constexpr const char *kBooleanRowsCall = "SELECT vesk_fivm_propagate_rows(?, ?, ?, CAST(? AS VARCHAR[][]), 'true')";
constexpr const char *kWeightedRowsCall =
    "SELECT vesk_fivm_propagate_rows(?, ?, ?, CAST(? AS VARCHAR[][]), CAST(? AS VARCHAR[]))";
// Rows per call: the engine journals a call's work to undo it on a refusal, so a call is bounded.
constexpr size_t kRowsPerCall = 1024;

constexpr const char *kReasonUnread =
    "vesk could not determine which rows this statement wrote, so the view was left unchanged. Shapes this affects "
    "include INSERT ... ON CONFLICT DO UPDATE, INSERT OR REPLACE, UPDATE ... FROM, and several statements passed to "
    "one execute() together with parameters. Write them as separate plain INSERT/UPDATE/DELETE statements, or "
    "re-seed the view with kelvo_duckdb.fivm.fivm_bulk_load";
constexpr const char *kReasonPayload =
    "this view uses a non-Boolean semiring, and a plain INSERT/UPDATE/DELETE carries no payload for one -- no count, "
    "weight or lineage -- so vesk cannot maintain it automatically and left it unchanged. Call vesk_fivm_propagate "
    "with the payload value, or re-seed the view with kelvo_duckdb.fivm.fivm_bulk_load(con, view, table, "
    "payload_column=...)";

ConnectionProxy &proxy_of(nb::handle self) {
	return proxy_ref(self);
}

nb::object pattern(const char *name) {
	return nb::borrow(statement_pattern(name));
}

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
		PyObject *value = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
		if (!value && PyErr_Occurred()) {
			throw nb::python_error();
		}
		return value ? nb::borrow(value) : nb::none();
	}
	PyObject *value = PyObject_GetItem(mapping.ptr(), key.ptr());
	if (!value) {
		if (!PyErr_ExceptionMatches(PyExc_KeyError)) {
			throw nb::python_error();
		}
		PyErr_Clear();
		return nb::none();
	}
	return nb::steal(value);
}

// Text without the white space around it, as str.strip() leaves it.
sql_scan::TextView stripped(sql_scan::TextView text) {
	size_t b = 0, e = text.size();
	while (b < e && sql_scan::is_space(text[b])) {
		++b;
	}
	while (e > b && sql_scan::is_space(text[e - 1])) {
		--e;
	}
	return text.substr(b, e - b);
}

// The names of a column list ("a, \"b\""), each without its blanks and double quotes.
std::vector<nb::object> column_names(nb::handle list) {
	sql_scan::Text text = scan_text(list);
	std::vector<nb::object> out;
	size_t from = 0;
	while (from <= text.size()) {
		size_t comma = text.find(U',', from);
		size_t end = comma == sql_scan::Text::npos ? text.size() : comma;
		sql_scan::TextView name = stripped(sql_scan::TextView(text).substr(from, end - from));
		size_t b = 0, e = name.size();
		while (b < e && name[b] == U'"') {
			++b;
		}
		while (e > b && name[e - 1] == U'"') {
			--e;
		}
		out.push_back(py_text(name.substr(b, e - b)));
		from = end + 1;
	}
	return out;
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
	return nb::getattr(model, name, nb::none());
}

// The entries of a model field of the weighted bridge under the lower-cased table name.
nb::object meta_entries(nb::handle proxy, const char *field, nb::handle table) {
	nb::object meta = model_field(proxy, field);
	if (meta.is_none() || !truthy(meta)) {
		return nb::none();
	}
	nb::object entries = get_or_none(meta, lower(table));
	return entries.is_none() || !truthy(entries) ? nb::none() : entries;
}

nb::object own_or_none(nb::handle self, const EntryKey &key) {
	PyObject *v = own_entry(self, key);
	return v ? nb::borrow(v) : nb::none();
}

nb::object table_columns(nb::handle proxy, nb::handle table) {
	return proxy_table_columns(proxy, table);
}

// The proxy's own follow-up statements go through its cursor, so they never replace the pending
// result of the caller's statement.
nb::object follow_up(nb::handle proxy) {
	return proxy_aux_connection(proxy);
}

// A statement's rows on `con`, fetched whole: a result left open on the cursor would hold its
// transaction open. The one place the upkeep reads a connection's rows.
nb::object rows_of(nb::handle con, nb::handle sql, nb::handle params = nb::handle()) {
	return statement_rows(con, sql, params);
}

nb::object rows_of(nb::handle con, const std::string &sql, nb::handle params = nb::handle()) {
	return rows_of(con, nb::str(sql.data(), sql.size()), params);
}

nb::object first_row(nb::handle con, const std::string &sql, nb::handle params = nb::handle()) {
	nb::object rows = rows_of(con, sql, params);
	return nb::len(rows) == 0 ? nb::none() : nb::object(rows[0]);
}

// A proxy without a model keeps no views: it has nowhere to record what it could not keep.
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

// -- the engine calls --------------------------------------------------------------------------------

void record_failure(nb::handle proxy, nb::handle view, nb::handle table, nb::handle exc);

void send_one(nb::handle proxy, nb::handle sql, nb::handle params, nb::handle view, nb::handle table, bool record) {
	try {
		rows_of(follow_up(proxy), sql, params);
	} catch (nb::python_error &e) {
		if (!is_ordinary(e)) {
			throw;
		}
		if (record) {
			record_failure(proxy, view, table, e.value());
		}
	}
}

// A batch the engine refuses leaves the view as it was before it: its rows are sent again one by
// one, so each row the engine takes is kept and each it refuses is recorded, as if sent alone.
void send(nb::handle proxy, nb::handle sql, nb::handle params, nb::handle view, nb::handle table, bool record,
          bool batch) {
	if (!batch) {
		send_one(proxy, sql, params, view, table, record);
		return;
	}
	try {
		rows_of(follow_up(proxy), sql, params);
		return;
	} catch (nb::python_error &e) {
		if (!is_ordinary(e)) {
			throw;
		}
	}
	nb::object rows = params[3];
	nb::object payloads = nb::len(params) > 4 ? nb::object(params[4]) : nb::object();
	nb::str one(payloads.is_valid() ? kWeightedCall : kBooleanCall);
	size_t i = 0;
	for (nb::handle row : rows) {
		nb::object args = payloads.is_valid() ? nb::make_tuple(params[0], params[1], params[2], row, payloads[i])
		                                      : nb::make_tuple(params[0], params[1], params[2], row);
		send_one(proxy, one, args, view, table, record);
		++i;
	}
}

// Inside the caller's transaction the call waits for the commit: a rolled-back write never
// reaches a view.
void call_engine(nb::handle proxy, const char *sql, nb::handle params, nb::handle view, nb::handle table,
                 bool record = true, bool batch = false) {
	std::shared_ptr<Session> session = session_of(proxy_of(proxy));
	nb::str text(sql);
	if (session->tx.open) {
		nb::object ref = weak_reference(proxy);
		session->held_calls.push_back({ref, text, nb::borrow(params), nb::borrow(view), nb::borrow(table), batch});
		return;
	}
	send(proxy, text, params, view, table, record, batch);
}

// Rows of one statement to one view, in their order, a call per bounded run of them; `payloads`
// beside the rows for a weighted view, empty for a Boolean one. A lone row takes the one-row call.
// Held for the commit inside the caller's transaction, unless sent `now` (at the commit).
void call_engine_rows(nb::handle proxy, nb::handle view, nb::handle table, int op, const std::vector<nb::object> &rows,
                      const std::vector<nb::object> &payloads, bool record, bool now = false) {
	bool weighted = !payloads.empty();
	nb::int_ change(op);
	auto call = [&](const char *sql, nb::handle params, bool batch) {
		if (now) {
			send(proxy, nb::str(sql), params, view, table, record, batch);
		} else {
			call_engine(proxy, sql, params, view, table, record, batch);
		}
	};
	for (size_t from = 0; from < rows.size(); from += kRowsPerCall) {
		size_t to = std::min(rows.size(), from + kRowsPerCall);
		if (to - from == 1) {
			if (weighted) {
				call(kWeightedCall, nb::make_tuple(view, table, change, rows[from], payloads[from]), false);
			} else {
				call(kBooleanCall, nb::make_tuple(view, table, change, rows[from]), false);
			}
			continue;
		}
		nb::list run;
		nb::list run_payloads;
		for (size_t i = from; i < to; ++i) {
			run.append(rows[i]);
			if (weighted) {
				run_payloads.append(payloads[i]);
			}
		}
		if (weighted) {
			call(kWeightedRowsCall, nb::make_tuple(view, table, change, run, run_payloads), true);
		} else {
			call(kBooleanRowsCall, nb::make_tuple(view, table, change, run), true);
		}
	}
}

// The engine cannot read a table's columns: it is told them, names and types, before the first
// propagation into the table after the column cache read them again.
void register_layout(nb::handle proxy, nb::handle table, nb::handle columns) {
	nb::object registered = own_or_none(proxy, kRegisteredTables);
	if (registered.is_none()) {
		registered = nb::dict();
		nb::setattr(proxy, kRegisteredTables.text(), registered);
	}
	nb::object key = lower(table);
	nb::object seen = get_or_none(registered, key);
	if (!seen.is_none() && nb::object(seen[0]).is(columns) && nb::object(seen[1]).equal(nb::list(columns))) {
		return;
	}
	nb::object via = follow_up(proxy);
	std::string layout = layout_text(table_layout(via, text_of(table)));
	if (layout.empty()) {
		// A table the cursor cannot see yet (made inside the caller's open transaction): its values
		// are compared as text.
		for (nb::handle c : columns) {
			layout += (layout.empty() ? "" : ", ") + quote_identifier(text_of(c)) + " VARCHAR";
		}
	}
	rows_of(via, "SELECT vesk_fivm_register_table(?, ?)", nb::make_tuple(table, layout));
	registered[key] = nb::make_tuple(columns, nb::list(columns));
}

void propagate_boolean(nb::handle proxy, nb::handle table, nb::handle op, nb::handle values, nb::handle views) {
	for (nb::handle view : views) {
		call_engine(proxy, kBooleanCall, nb::make_tuple(view, table, op, values), view, table);
	}
}

// A statement's rows (each a list of texts) to every Boolean view over the table, as one batch
// per view: the views are apart, so each takes the rows in their order.
void propagate_boolean_rows(nb::handle proxy, nb::handle table, int op, const std::vector<nb::object> &rows,
                            nb::handle views) {
	if (rows.empty()) {
		return;
	}
	for (nb::handle view : views) {
		call_engine_rows(proxy, view, table, op, rows, {}, true);
	}
}

// -- look-ups ----------------------------------------------------------------------------------------

const std::vector<std::string> &view_read_tables(nb::handle proxy, ConnectionState &state);

nb::object views_for(nb::handle proxy, nb::handle table, const char *function, const EntryKey &memo_key) {
	nb::object memo = own_or_none(proxy, memo_key);
	if (memo.is_none()) {
		memo = nb::dict();
		nb::setattr(proxy, memo_key.text(), memo);
	}
	nb::object key = lower(table);
	if (nb::cast<nb::dict>(memo).contains(key)) {
		return memo[key];
	}
	// A table no view reads has none: the listing of what views read, kept for as long as the
	// views stay as they are, says so without asking the engine for each table written.
	if (ConnectionProxy &p = proxy_of(proxy); p.state) {
		const std::vector<std::string> &read = view_read_tables(proxy, *p.state);
		if (!std::binary_search(read.begin(), read.end(), text_of(key))) {
			return nb::list();
		}
	}
	nb::object row;
	try {
		row = first_row(follow_up(proxy), std::string("SELECT ") + function + "(?)", nb::make_tuple(table));
	} catch (nb::python_error &e) {
		if (!is_ordinary(e)) {
			throw;
		}
		return nb::list();
	}
	nb::list answer;
	if (!row.is_none() && !nb::object(row[0]).is_none()) {
		for (nb::handle v : nb::object(row[0])) {
			answer.append(v);
		}
	}
	memo[key] = answer;
	return answer;
}

nb::object boolean_views_for(nb::handle proxy, nb::handle table) {
	return views_for(proxy, table, "vesk_fivm_boolean_views_for_table", kBooleanMemo);
}

nb::object all_views_for(nb::handle proxy, nb::handle table) {
	return views_for(proxy, table, "vesk_fivm_views_for_table", kAllMemo);
}

// -- failures and warnings -----------------------------------------------------------------------------

std::string repr_of(nb::handle h) {
	return text_of(nb::repr(h));
}

void warn(const std::string &text) {
	if (PyErr_WarnEx(PyExc_RuntimeWarning, text.c_str(), 2) < 0) {
		throw nb::python_error();
	}
}

void record_failure(nb::handle proxy, nb::handle view, nb::handle table, nb::handle exc) {
	nb::object type_name = nb::steal(PyType_GetName(Py_TYPE(exc.ptr())));
	if (!type_name.is_valid()) {
		throw nb::python_error();
	}
	std::string detail = text_of(type_name) + ": " + text_of(exc);
	guard_ordinary(
	    [&] {
		    nb::handle model = proxy_of(proxy).model;
		    if (model.is_none()) {
			    return;
		    }
		    nb::object failures = nb::getattr(model, "fivm_propagation_failures", nb::none());
		    if (failures.is_none()) {
			    failures = nb::list();
			    nb::setattr(model, "fivm_propagation_failures", failures);
		    }
		    if (nb::len(failures) < 100) {
			    nb::dict entry;
			    entry["view"] = view;
			    entry["table"] = table;
			    entry["error"] = detail;
			    if (PyList_Check(failures.ptr())) {
				    nb::borrow<nb::list>(failures).append(entry);
			    } else {
				    failures.attr("append")(entry); // a record the caller put in its place
			    }
		    }
	    },
	    [](nb::python_error &) {});
	nb::object warned = own_or_none(proxy, kWarned);
	if (warned.is_none()) {
		warned = nb::set();
		nb::setattr(proxy, kWarned.text(), warned);
	}
	nb::object key = nb::make_tuple(view, table, type_name);
	nb::set seen = nb::cast<nb::set>(warned);
	if (seen.contains(key)) {
		return;
	}
	seen.add(key);
	warn("vesk: F-IVM view " + repr_of(view) + " was not maintained for a write to " + repr_of(table) +
	     " and is now out of step with it (" + detail +
	     "). Further failures for this view/table are recorded in model.fivm_propagation_failures rather than "
	     "warned again.");
}

void record_reason(nb::handle proxy, nb::handle view, nb::handle table, const char *reason) {
	nb::object error = nb::handle(PyExc_RuntimeError)(reason);
	record_failure(proxy, view, table, error);
}

// -- statement text ---------------------------------------------------------------------------------

nb::object search(const char *name, nb::handle text) {
	return pattern(name).attr("search")(text);
}

// A match of the pattern at the text's start, or None.
nb::object match_at_start(const char *name, nb::handle text) {
	return pattern(name).attr("match")(text);
}

// Every match of the pattern in the text, in text order.
nb::object every_match(const char *name, nb::handle text) {
	return pattern(name).attr("finditer")(text);
}

nb::object group(nb::handle match, int i) {
	return match.attr("group")(i);
}

nb::list texts_list(const std::vector<sql_scan::Text> &items) {
	nb::list out;
	for (const auto &t : items) {
		out.append(py_text(t));
	}
	return out;
}

// The matches of a pattern that start outside literals; every match when the text cannot be read.
std::vector<nb::object> matches_outside_literals(const char *name, nb::handle text) {
	sql_scan::Scan positions = sql_scan::scan_outside_literals(scan_text(text));
	std::vector<bool> outside;
	for (const auto &p : positions.positions) {
		outside.resize(p.index + 1, false);
		outside[p.index] = true;
	}
	std::vector<nb::object> out;
	for (nb::handle m : every_match(name, text)) {
		size_t start = nb::cast<size_t>(m.attr("start")());
		if (!positions.complete || (start < outside.size() && outside[start])) {
			out.push_back(nb::borrow(m));
		}
	}
	return out;
}

// Whether FROM occurs outside literals and parentheses; true when the text cannot be read.
bool from_at_top_level(nb::handle text) {
	sql_scan::Scan positions = sql_scan::scan_outside_literals(scan_text(text));
	std::map<size_t, long> depth;
	for (const auto &p : positions.positions) {
		depth[p.index] = p.depth;
	}
	for (nb::handle m : every_match("_BARE_FROM_RE", text)) {
		auto it = depth.find(nb::cast<size_t>(m.attr("start")()));
		if (!positions.complete || (it != depth.end() && it->second == 0)) {
			return true;
		}
	}
	return false;
}

// The text without its comments (outside literals), which the statement patterns would take for
// SQL; unchanged when it holds none or cannot be scanned.
nb::object without_comments(nb::handle query) {
	std::optional<sql_scan::Text> out = sql_scan::without_comments(scan_text(query));
	if (!out) {
		return nb::borrow(query);
	}
	return py_text(stripped(*out));
}

// The VALUES rows of an INSERT, each unquoted; empty when one is not balanced.
std::vector<nb::list> values_rows(nb::handle values) {
	sql_scan::Text text = scan_text(values);
	std::vector<nb::list> rows;
	size_t from = 0;
	while (from < text.size()) {
		sql_scan::Text rest = text.substr(from);
		auto items = sql_scan::split_sql_tuple(rest);
		if (!items) {
			return {};
		}
		nb::list row;
		for (const auto &item : *items) {
			row.append(py_text(sql_scan::unquote_sql_literal(item)));
		}
		rows.push_back(std::move(row));
		// Where this tuple ends, quotes respected: a comma after it starts another row.
		size_t depth = 0;
		size_t i = 0;
		for (; i < rest.size(); ++i) {
			char32_t c = rest[i];
			if (c == U'\'' || c == U'"') {
				size_t j = i + 1;
				while (j < rest.size() && !(rest[j] == c && (j + 1 >= rest.size() || rest[j + 1] != c))) {
					j += rest[j] == c ? 2 : 1;
				}
				i = j;
			} else if (c == U'(') {
				++depth;
			} else if (c == U')' && depth > 0 && --depth == 0) {
				break;
			}
		}
		size_t k = i + 1;
		while (k < rest.size() && sql_scan::is_space(rest[k])) {
			++k;
		}
		if (k >= rest.size() || rest[k] != U',') {
			break;
		}
		from += k + 1;
		while (from < text.size() && sql_scan::is_space(text[from])) {
			++from;
		}
	}
	return rows;
}

// The INSERT's VALUES rows with their placeholders resolved, and the names of its column list.
struct InsertRow {
	nb::object table;
	std::vector<nb::list> rows;
	nb::list values;                              // the first row
	std::optional<std::vector<nb::object>> given; // the column list, when there is one
	bool several = false;
};

std::optional<InsertRow> read_insert(nb::handle query, nb::handle params) {
	nb::object m = search("_FIVM_INSERT_PATTERN", query);
	if (m.is_none()) {
		return std::nullopt;
	}
	InsertRow row;
	row.table = group(m, 1);
	std::vector<nb::list> raw = values_rows(group(m, 3));
	if (raw.empty()) {
		return std::nullopt;
	}
	size_t n = nb::len(params);
	size_t at = 0;
	for (const nb::list &items : raw) {
		nb::list resolved;
		for (nb::handle item : items) {
			if (text_of(item) == "?" && at < n) {
				resolved.append(to_text(params[at++]));
			} else {
				resolved.append(item);
			}
		}
		row.rows.push_back(resolved);
	}
	row.values = row.rows.front();
	row.several = row.rows.size() > 1;
	nb::object cols = group(m, 2);
	if (!cols.is_none()) {
		row.given = column_names(cols);
	}
	return row;
}

std::set<std::string> lowered(nb::handle names) {
	std::set<std::string> out;
	for (nb::handle n : names) {
		out.insert(text_of(lower(n)));
	}
	return out;
}

// The row in the table's column order, or None when the statement does not give every column.
nb::object order_row(const InsertRow &row, nb::handle table_cols) {
	size_t width = nb::len(table_cols);
	if (!row.given) {
		return nb::len(row.values) == width ? nb::object(row.values) : nb::none();
	}
	if (row.given->size() != nb::len(row.values)) {
		return nb::none();
	}
	std::map<std::string, nb::object> by_name;
	std::set<std::string> names;
	for (size_t i = 0; i < row.given->size(); ++i) {
		std::string n = text_of(lower((*row.given)[i]));
		by_name[n] = row.values[i];
		names.insert(n);
	}
	if (names != lowered(table_cols) || names.size() != row.given->size()) {
		return nb::none();
	}
	nb::list ordered;
	for (nb::handle c : table_cols) {
		ordered.append(by_name.at(text_of(lower(c))));
	}
	return ordered;
}

nb::object parse_equalities(nb::handle proxy, nb::handle conjuncts, nb::handle params, nb::handle start) {
	nb::dict out;
	size_t at = nb::cast<size_t>(start);
	size_t n = nb::len(params);
	nb::object eq = pattern("_FIVM_EQUALITY_PATTERN");
	for (nb::handle fragment : conjuncts) {
		nb::object m = eq.attr("match")(fragment);
		if (m.is_none()) {
			return nb::none();
		}
		nb::object col = lower(group(m, 1));
		nb::object value = py_text(sql_scan::unquote_sql_literal(sql_scan::Text(stripped(scan_text(group(m, 2))))));
		if (text_of(value) == "?") {
			if (at >= n) {
				return nb::none();
			}
			value = to_text(params[at++]);
		}
		out[col] = value;
	}
	return nb::make_tuple(out, at);
}

// The values of a mapping from lower-cased names, in the table's order; None unless the names are
// exactly the table's columns.
nb::object row_from(nb::handle mapping, nb::handle table_cols) {
	nb::dict m = nb::borrow<nb::dict>(mapping);
	std::set<std::string> keys;
	for (auto [k, _] : m) {
		keys.insert(text_of(k));
	}
	if (keys != lowered(table_cols)) {
		return nb::none();
	}
	nb::list out;
	for (nb::handle c : table_cols) {
		out.append(m[lower(c)]);
	}
	return out;
}

nb::object split_and(nb::handle text) {
	return pattern("_FIVM_AND_SPLIT").attr("split")(text);
}

// A DELETE or UPDATE of the whole row read off its text: the rows to retract and to add, or
// nothing when the text does not pin every column.
struct TextChange {
	nb::object table;
	nb::object retract; // a row, or None
	nb::object add;     // a row, or None
};

enum class Read { none, refused, read };

Read read_change(nb::handle proxy, nb::handle query, nb::handle params, TextChange &out) {
	nb::object m = search("_FIVM_DELETE_PATTERN", query);
	if (!m.is_none()) {
		out.table = group(m, 1);
		nb::object parsed = parse_equalities(proxy, split_and(group(m, 2)), params, nb::int_(0));
		nb::object cols = fallback_columns(proxy, out.table);
		if (parsed.is_none() || cols.is_none()) {
			return Read::refused;
		}
		out.retract = row_from(parsed[0], cols);
		out.add = nb::none();
		return out.retract.is_none() ? Read::refused : Read::read;
	}
	m = search("_FIVM_UPDATE_PATTERN", query);
	if (m.is_none()) {
		return Read::none;
	}
	out.table = group(m, 1);
	nb::object set = parse_equalities(proxy, texts_list(sql_scan::split_top_level_commas(scan_text(group(m, 2)))),
	                                  params, nb::int_(0));
	if (set.is_none()) {
		return Read::refused;
	}
	nb::object where = parse_equalities(proxy, split_and(group(m, 3)), params, set[1]);
	nb::object cols = fallback_columns(proxy, out.table);
	if (where.is_none() || cols.is_none()) {
		return Read::refused;
	}
	// Only a WHERE that pins the whole old row tells what the UPDATE replaced.
	out.retract = row_from(where[0], cols);
	if (out.retract.is_none()) {
		return Read::refused;
	}
	nb::dict combined;
	for (auto [k, v] : nb::borrow<nb::dict>(where[0])) {
		combined[k] = v;
	}
	for (auto [k, v] : nb::borrow<nb::dict>(set[0])) {
		combined[k] = v;
	}
	out.add = row_from(combined, cols);
	return out.add.is_none() ? Read::refused : Read::read;
}

bool upsert_updates(nb::handle query) {
	return !search("_FIVM_UPSERT_DO_UPDATE_RE", query).is_none();
}

// -- weighted ----------------------------------------------------------------------------------------

void propagate_weighted(nb::handle proxy, nb::handle table, int op, nb::handle values, nb::handle table_cols,
                        nb::handle views, bool record) {
	std::vector<std::string> cols;
	for (nb::handle c : table_cols) {
		cols.push_back(text_of(lower(c)));
	}
	for (nb::handle entry : views) {
		std::string weight = text_of(lower(entry["weight_col"]));
		auto it = std::find(cols.begin(), cols.end(), weight);
		if (it == cols.end()) {
			continue;
		}
		nb::object payload = values[static_cast<size_t>(it - cols.begin())];
		nb::object view = entry["fivm_name"];
		call_engine(proxy, kWeightedCall, nb::make_tuple(view, table, op, values, payload), view, table, record);
	}
}

// The weight column's position among the table's columns, or -1.
long weight_place(nb::handle entry, nb::handle table_cols) {
	std::string weight = text_of(lower(entry["weight_col"]));
	long i = 0;
	for (nb::handle c : table_cols) {
		if (text_of(lower(c)) == weight) {
			return i;
		}
		++i;
	}
	return -1;
}

// The one VALUES row of a plain INSERT in its table's column order, with the columns; nothing for
// several rows, an upsert that updates, or columns that do not fit the table.
struct OrderedRow {
	nb::object columns;
	nb::object row;
};

std::optional<OrderedRow> single_row(nb::handle proxy, nb::handle query, const InsertRow &row) {
	nb::object cols = fallback_columns(proxy, row.table);
	if (cols.is_none() || row.several || upsert_updates(query)) {
		return std::nullopt;
	}
	nb::object ordered = order_row(row, cols);
	if (ordered.is_none()) {
		return std::nullopt;
	}
	register_layout(proxy, row.table, cols);
	return OrderedRow{cols, ordered};
}

// Seeds each entry's view whose key column holds the entry's literal (compared as text).
void seed_entries(nb::handle proxy, nb::handle entries, const std::map<std::string, nb::object> &by_name) {
	for (nb::handle entry : entries) {
		auto it = by_name.find(text_of(lower(entry["pk_col"])));
		if (it == by_name.end() || it->second.is_none() || text_of(it->second) != text_of(entry["filter_literal"])) {
			continue;
		}
		nb::object view = entry["fivm_name"];
		nb::list key;
		key.append(it->second);
		call_engine(proxy, kSeedCall, nb::make_tuple(view, view, key, to_text(entry["payload"])), view, view, false);
	}
}

void seed_matching(nb::handle proxy, nb::handle entries, nb::handle cols, nb::handle values) {
	std::map<std::string, nb::object> by_name;
	size_t i = 0;
	for (nb::handle c : cols) {
		by_name[text_of(lower(c))] = values[i++];
	}
	seed_entries(proxy, entries, by_name);
}

} // namespace

// -- whether any upkeep can apply --------------------------------------------------------------------

namespace {

// Words that name no table unless quoted: DuckDB's reserved keywords.
constexpr std::string_view kReserved[] = {
    "all",        "analyse",      "analyze",     "and",       "any",       "array",    "as",         "asc",
    "asymmetric", "both",         "case",        "cast",      "check",     "collate",  "column",     "constraint",
    "create",     "default",      "deferrable",  "desc",      "describe",  "distinct", "do",         "else",
    "end",        "except",       "false",       "fetch",     "for",       "foreign",  "from",       "group",
    "having",     "in",           "initially",   "intersect", "into",      "lambda",   "lateral",    "leading",
    "limit",      "not",          "null",        "offset",    "on",        "only",     "or",         "order",
    "pivot",      "pivot_longer", "pivot_wider", "placing",   "primary",   "qualify",  "references", "returning",
    "select",     "show",         "some",        "summarize", "symmetric", "table",    "then",       "to",
    "trailing",   "true",         "union",       "unique",    "unpivot",   "using",    "variadic",   "when",
    "where",      "window",       "with"};

bool has_entry(nb::handle meta, nb::handle key) {
	return !meta.is_none() && truthy(meta) && !get_or_none(meta, key).is_none();
}

bool reserved(std::string_view lowered) {
	return std::find(std::begin(kReserved), std::end(kReserved), lowered) != std::end(kReserved);
}

// A table map of the weighted bridge on the model (`_fivm_weighted_bridge_meta`,
// `_fivm_base_rule_reseed_meta`), when it maps any table; an invalid object otherwise. The
// library's Model keeps it in its instance dictionary, where the bridge sets it.
nb::object table_meta(nb::handle proxy, ConnectionProxy &p, const EntryKey &field) {
	nb::object meta;
	if (p.library_model) {
		PyObject *found = own_entry(p.model, field);
		meta = found ? nb::borrow(found) : nb::none();
	} else {
		meta = model_field(proxy, field.text());
	}
	return meta.is_none() || !truthy(meta) ? nb::object() : meta;
}

bool meta_holds(nb::handle meta, const std::string &table) {
	return meta.is_valid() && has_entry(meta, nb::str(table.data(), table.size()));
}

// The tables the engine's views read, as the connection last listed them. A listing the engine
// refuses counts as none and is asked again at the next statement, as a view look-up is.
const std::vector<std::string> &view_read_tables(nb::handle proxy, ConnectionState &state) {
	if (state.view_tables && state.view_tables_epoch == view_epoch()) {
		return *state.view_tables;
	}
	std::uint64_t epoch = view_epoch();
	std::vector<std::string> tables;
	try {
		nb::object row = first_row(follow_up(proxy), "SELECT vesk_fivm_read_tables()");
		if (!row.is_none() && !nb::object(row[0]).is_none()) {
			for (nb::handle t : nb::object(row[0])) {
				tables.push_back(nb::cast<std::string>(t));
			}
		}
	} catch (nb::python_error &e) {
		if (!is_ordinary(e)) {
			throw;
		}
		static const std::vector<std::string> none;
		return none;
	}
	std::sort(tables.begin(), tables.end());
	state.view_tables = std::move(tables);
	state.view_tables_epoch = epoch;
	return *state.view_tables;
}

// Whether a word of the text after its first, the statement's keyword, names a table a view reads
// or the weighted bridge keeps.
template <class Text>
bool names_kept_table(nb::handle proxy, ConnectionProxy &p, Text text, const sql_scan::TextFacts &facts) {
	const std::vector<std::string> &tables = view_read_tables(proxy, *p.state);
	nb::object weighted = table_meta(proxy, p, kWeightedMeta);
	nb::object reseeded = table_meta(proxy, p, kReseedMeta);
	if (tables.empty() && !weighted.is_valid() && !reseeded.is_valid()) {
		// No word can name a kept table; what else could apply is the engine's own. An unterminated
		// literal or comment, which leaves the words untold, DuckDB refuses before anything is written.
		return facts.may_name_engine();
	}
	std::optional<std::string> first;
	std::string lowered;
	auto names_kept = [&](std::string_view word) {
		if (!first) {
			first.emplace(word);
			return false;
		}
		if (word == *first) {
			return false;
		}
		lowered.assign(word);
		for (char &c : lowered) {
			c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
		}
		bool kept = std::binary_search(tables.begin(), tables.end(), lowered) || meta_holds(weighted, lowered) ||
		            meta_holds(reseeded, lowered);
		return kept && !reserved(lowered);
	};
	return sql_scan::any_table_word(text, facts, names_kept).value_or(true);
}

} // namespace

bool upkeep_may_apply(nb::handle proxy, sql_scan::TextView text, const sql_scan::TextFacts &facts) {
	ConnectionProxy &p = proxy_of(proxy);
	if (p.model.is_none()) {
		return false; // keeps no views
	}
	if (!sql_scan::may_write_existing_table(text, facts)) {
		// Only a text whose words cannot be told simply may still name the engine's functions.
		auto no_word = [](std::string_view) { return false; };
		return !sql_scan::any_table_word(text, facts, no_word).has_value();
	}
	return names_kept_table(proxy, p, text, facts);
}

bool write_may_reach_views(nb::handle proxy, std::string_view ascii, const sql_scan::TextFacts &facts) {
	ConnectionProxy &p = proxy_of(proxy);
	return !p.model.is_none() && names_kept_table(proxy, p, ascii, facts);
}

// -- the write target ----------------------------------------------------------------------------------

nb::object returning_target(nb::handle proxy, nb::handle written) {
	if (!keeps_views(proxy)) {
		return nb::none();
	}
	nb::object query = without_comments(written);
	sql_scan::Text text = scan_text(query);
	if (sql_scan::has_comment_or_returning_outside_literals(text)) {
		return nb::none();
	}
	sql_scan::Text stripped = sql_scan::strip_leading_ctes(text);
	if (!sql_scan::is_write_statement(stripped)) {
		return nb::none();
	}
	nb::str body = py_text(stripped);
	nb::object m = match_at_start("_FIVM_RETURNING_TARGET_RE", body);
	if (!m.is_none()) {
		if (upsert_updates(query)) {
			return nb::none();
		}
		nb::object table = group(m, 3);
		int op = group(m, 1).is_none() ? -1 : 1;
		return nb::make_tuple(table, op, boolean_views_for(proxy, table), nb::none(), nb::none());
	}
	m = match_at_start("_FIVM_UPDATE_TARGET_RE", body);
	if (m.is_none()) {
		return nb::none();
	}
	nb::object table = group(m, 2);
	nb::object alias = group(m, 3);
	if (alias.is_none() || !truthy(alias)) {
		alias = group(m, 4);
	}
	return nb::make_tuple(table, 0, boolean_views_for(proxy, table), group(m, 1), alias);
}

namespace {
bool keeps_views_over(nb::handle proxy, nb::handle table);
std::optional<std::pair<nb::object, nb::object>> whole_table_target(nb::handle query, bool update_unread);
} // namespace

bool any_statement_is_intercepted(nb::handle proxy, nb::handle parts) {
	for (nb::handle part : parts) {
		nb::object target = returning_target(proxy, part);
		if (!target.is_none() && (truthy(target[2]) || has_weighted_views(proxy, target[0]))) {
			return true;
		}
		if (target.is_none() && keeps_views(proxy)) {
			auto whole = whole_table_target(part, false);
			if (whole && keeps_views_over(proxy, whole->first)) {
				return true;
			}
		}
	}
	return false;
}

nb::object rows_matching_update(nb::handle proxy, nb::handle written, nb::handle table, nb::handle args,
                                nb::handle schema, nb::handle alias) {
	sql_scan::WhereSplit w = sql_scan::split_top_level_where(scan_text(without_comments(written)));
	if (!w.before) {
		return nb::none();
	}
	// UPDATE ... FROM joins other rows in; a FROM inside parentheses is a subquery's own.
	if (from_at_top_level(py_text(*w.before))) {
		return nb::none();
	}
	nb::object params = nb::borrow(args);
	if (nb::len(args) == 1 && (nb::isinstance<nb::list>(args[0]) || nb::isinstance<nb::tuple>(args[0]))) {
		params = args[0];
	}
	std::string ref = quote_identifier(text_of(table));
	if (!schema.is_none() && truthy(schema)) {
		// The qualifier as the statement writes it: a schema, or a catalog and a schema.
		ref = text_of(schema) + "." + ref;
	}
	if (!alias.is_none() && truthy(alias)) {
		ref += " AS \"" + text_of(alias) + "\"";
	}
	// Before the caller's statement, in its session and so in its transaction: the session is the
	// calling thread's alone, and the read is fetched whole under the statement lock.
	nb::object on = statement_connection(proxy_of(proxy));
	try {
		if (!w.predicate) {
			return rows_of(on, "SELECT * FROM " + ref);
		}
		nb::object query = nb::str((std::string("SELECT * FROM ") + ref + " WHERE ").c_str()) + py_text(*w.predicate);
		size_t n = nb::len(params);
		if (n == 0) {
			return rows_of(on, query);
		}
		if (n < w.placeholders) {
			return nb::none();
		}
		nb::list rest;
		for (size_t i = w.placeholders; i < n; ++i) {
			rest.append(params[i]);
		}
		return rows_of(on, query, rest);
	} catch (nb::python_error &e) {
		if (!is_ordinary(e)) {
			throw;
		}
		return nb::none();
	}
}

void propagate_rows(nb::handle proxy, nb::handle table, nb::handle multiplicity, nb::handle rows, nb::handle views) {
	if (!rows.is_valid() || rows.is_none() || nb::len(rows) == 0 || nb::len(views) == 0) {
		return;
	}
	nb::object cols = table_columns(proxy, table);
	if (cols.is_none()) {
		return;
	}
	register_layout(proxy, table, cols);
	size_t width = nb::len(cols);
	// The rows up to the first of another width, as they would go one by one.
	std::vector<nb::object> texts;
	for (nb::handle row : rows) {
		if (nb::len(row) != width) {
			break;
		}
		texts.push_back(texts_of(row));
	}
	propagate_boolean_rows(proxy, table, nb::cast<int>(multiplicity), texts, views);
}

bool has_weighted_views(nb::handle proxy, nb::handle table) {
	return !meta_entries(proxy, "_fivm_weighted_bridge_meta", table).is_none();
}

namespace {

void weighted_rows_in(nb::handle proxy, nb::handle table, nb::handle cols, int multiplicity, nb::handle old_rows,
                      nb::handle rows) {
	nb::object entries = meta_entries(proxy, "_fivm_weighted_bridge_meta", table);
	if (entries.is_none() || cols.is_none()) {
		return;
	}
	register_layout(proxy, table, cols);
	size_t width = nb::len(cols);
	// Each entry's rows as one batch, in their order; a view whose weight column the table lacks
	// takes none.
	auto each = [&](nb::handle list, int op, auto &&keep) {
		if (!list.is_valid() || list.is_none()) {
			return;
		}
		std::vector<nb::list> texts;
		for (nb::handle row : list) {
			if (nb::len(row) != width) {
				break;
			}
			texts.push_back(texts_of(row));
		}
		for (nb::handle entry : entries) {
			long w = weight_place(entry, cols);
			if (w < 0) {
				continue;
			}
			std::vector<nb::object> rows, payloads;
			for (const nb::list &values : texts) {
				if (keep(entry, values)) {
					rows.push_back(values);
					payloads.push_back(values[static_cast<size_t>(w)]);
				}
			}
			call_engine_rows(proxy, entry["fivm_name"], table, op, rows, payloads, true);
		}
	};
	// What an UPDATE left in place but for its weight is re-added, which replaces the weight; only
	// the rows it moved elsewhere are retracted.
	auto key_of = [&](nb::handle entry, nb::handle values) {
		long w = weight_place(entry, cols);
		nb::list key;
		long i = 0;
		for (nb::handle v : values) {
			if (i++ != w) {
				key.append(v);
			}
		}
		return text_of(nb::repr(key));
	};
	std::map<std::string, int> kept;
	if (old_rows.is_valid() && !old_rows.is_none()) {
		for (nb::handle row : rows) {
			for (nb::handle entry : entries) {
				++kept[text_of(entry["fivm_name"]) + "\x1f" + key_of(entry, texts_of(row))];
			}
		}
	}
	each(old_rows, -1, [&](nb::handle entry, nb::handle values) {
		auto it = kept.find(text_of(entry["fivm_name"]) + "\x1f" + key_of(entry, values));
		if (it != kept.end() && it->second > 0) {
			--it->second;
			return false;
		}
		return true;
	});
	each(rows, multiplicity, [](nb::handle, nb::handle) { return true; });
}

void reseed_rows_in(nb::handle proxy, nb::handle table, nb::handle cols, nb::handle rows) {
	nb::object entries = meta_entries(proxy, "_fivm_base_rule_reseed_meta", table);
	if (entries.is_none() || !rows.is_valid() || rows.is_none() || cols.is_none()) {
		return;
	}
	for (nb::handle row : rows) {
		nb::list values = texts_of(row);
		seed_matching(proxy, entries, cols, values);
	}
}

} // namespace

void propagate_weighted_rows(nb::handle proxy, nb::handle table, int multiplicity, nb::handle old_rows,
                             nb::handle rows) {
	if (meta_entries(proxy, "_fivm_weighted_bridge_meta", table).is_none()) {
		return;
	}
	weighted_rows_in(proxy, table, table_columns(proxy, table), multiplicity, old_rows, rows);
}

bool has_reseed_entries(nb::handle proxy, nb::handle table) {
	return !meta_entries(proxy, "_fivm_base_rule_reseed_meta", table).is_none();
}

void reseed_rows(nb::handle proxy, nb::handle table, nb::handle rows) {
	if (meta_entries(proxy, "_fivm_base_rule_reseed_meta", table).is_none() || !rows.is_valid() || rows.is_none()) {
		return;
	}
	reseed_rows_in(proxy, table, table_columns(proxy, table), rows);
}

// -- the text fallbacks ------------------------------------------------------------------------------

bool intercept(nb::handle proxy, nb::handle text, nb::handle params) {
	if (!keeps_views(proxy)) {
		return false;
	}
	nb::object query = without_comments(text);
	if (auto row = read_insert(query, params)) {
		nb::object views = boolean_views_for(proxy, row->table);
		if (nb::len(views) == 0) {
			return true;
		}
		auto one = single_row(proxy, query, *row);
		if (one) {
			propagate_boolean(proxy, row->table, nb::int_(1), one->row, views);
		}
		return one.has_value();
	}
	nb::object m = search("_FIVM_INSERT_SELECT_PATTERN", query);
	if (!m.is_none()) {
		nb::object table = group(m, 1);
		nb::object views = boolean_views_for(proxy, table);
		if (nb::len(views) == 0) {
			return true;
		}
		nb::object cols = fallback_columns(proxy, table);
		if (cols.is_none() || upsert_updates(query)) {
			return false;
		}
		// Read again after the insert, through the cursor, which sees only committed rows: inside the
		// caller's transaction the rows cannot be read.
		if (session_of(proxy_of(proxy))->tx.open) {
			return false;
		}
		nb::object rows;
		try {
			rows = rows_of(follow_up(proxy), group(m, 3), params);
		} catch (nb::python_error &e) {
			if (!is_ordinary(e)) {
				throw;
			}
			return false;
		}
		std::vector<std::string> order;
		nb::object given = group(m, 2);
		if (!given.is_none()) {
			std::set<std::string> names;
			for (const nb::object &piece : column_names(given)) {
				order.push_back(text_of(lower(piece)));
				names.insert(order.back());
			}
			if (order.size() != nb::len(cols) || names != lowered(cols)) {
				return false;
			}
		} else {
			for (nb::handle c : cols) {
				order.push_back(text_of(lower(c)));
			}
		}
		register_layout(proxy, table, cols);
		std::vector<nb::object> texts;
		bool whole = true;
		for (nb::handle r : rows) {
			if (nb::len(r) < order.size()) {
				whole = false;
				break;
			}
			std::map<std::string, nb::object> by_name;
			for (size_t i = 0; i < order.size(); ++i) {
				by_name[order[i]] = value_text(r[i]);
			}
			nb::list values;
			for (nb::handle c : cols) {
				values.append(by_name[text_of(lower(c))]);
			}
			texts.push_back(values);
		}
		propagate_boolean_rows(proxy, table, 1, texts, views);
		return whole;
	}
	TextChange change;
	Read read = read_change(proxy, query, params, change);
	if (read == Read::none) {
		return false;
	}
	nb::object views = boolean_views_for(proxy, change.table);
	if (nb::len(views) == 0) {
		return true;
	}
	if (read == Read::refused) {
		return false;
	}
	register_layout(proxy, change.table, fallback_columns(proxy, change.table));
	if (!change.retract.is_none()) {
		propagate_boolean(proxy, change.table, nb::int_(-1), change.retract, views);
	}
	if (!change.add.is_none()) {
		propagate_boolean(proxy, change.table, nb::int_(1), change.add, views);
	}
	return true;
}

bool weighted_intercept(nb::handle proxy, nb::handle text, nb::handle params) {
	nb::object meta = model_field(proxy, "_fivm_weighted_bridge_meta");
	if (meta.is_none() || !truthy(meta)) {
		return false;
	}
	nb::object query = without_comments(text);
	if (auto row = read_insert(query, params)) {
		nb::object entries = meta_entries(proxy, "_fivm_weighted_bridge_meta", row->table);
		if (entries.is_none()) {
			return false;
		}
		auto one = single_row(proxy, query, *row);
		if (one) {
			propagate_weighted(proxy, row->table, 1, one->row, one->columns, entries, false);
		}
		return one.has_value();
	}
	TextChange change;
	if (read_change(proxy, query, params, change) != Read::read) {
		return false;
	}
	nb::object entries = meta_entries(proxy, "_fivm_weighted_bridge_meta", change.table);
	if (entries.is_none()) {
		return false;
	}
	nb::object cols = fallback_columns(proxy, change.table);
	register_layout(proxy, change.table, cols);
	if (!change.retract.is_none()) {
		propagate_weighted(proxy, change.table, -1, change.retract, cols, entries, false);
	}
	if (!change.add.is_none()) {
		propagate_weighted(proxy, change.table, 1, change.add, cols, entries, false);
	}
	return true;
}

void base_rule_reseed_intercept(nb::handle proxy, nb::handle text, nb::handle params) {
	nb::object meta = model_field(proxy, "_fivm_base_rule_reseed_meta");
	if (meta.is_none() || !truthy(meta)) {
		return;
	}
	nb::object query = without_comments(text);
	auto row = read_insert(query, params);
	if (!row) {
		return;
	}
	nb::object entries = meta_entries(proxy, "_fivm_base_rule_reseed_meta", row->table);
	if (entries.is_none()) {
		return;
	}
	nb::object cols;
	if (!row->given) {
		cols = fallback_columns(proxy, row->table);
		if (cols.is_none()) {
			return;
		}
	}
	for (const nb::list &values : row->rows) {
		std::map<std::string, nb::object> by_name;
		if (row->given) {
			if (row->given->size() != nb::len(values)) {
				return;
			}
			for (size_t i = 0; i < row->given->size(); ++i) {
				by_name[text_of(lower((*row->given)[i]))] = values[i];
			}
		} else {
			if (nb::len(cols) != nb::len(values)) {
				return;
			}
			size_t i = 0;
			for (nb::handle c : cols) {
				by_name[text_of(lower(c))] = values[i++];
			}
		}
		seed_entries(proxy, entries, by_name);
	}
}

// -- warnings --------------------------------------------------------------------------------------

void warn_write_not_intercepted(nb::handle proxy, nb::handle written, nb::handle intercepted) {
	if (!keeps_views(proxy)) {
		return;
	}
	nb::object query = without_comments(written);
	sql_scan::Text text = sql_scan::strip_leading_ctes(scan_text(query));
	std::vector<std::string> seen;
	std::vector<nb::object> targets;
	if (!sql_scan::is_write_statement(text)) {
		// A write of the whole table (TRUNCATE, COPY ... FROM, DROP, CREATE OR REPLACE) has one target.
		if (!sql_scan::writes_whole_table(text)) {
			return;
		}
		nb::object m = match_at_start("_FIVM_WHOLE_TABLE_WRITE_RE", py_text(text));
		if (m.is_none()) {
			return;
		}
		targets.push_back(group(m, 2));
	}
	for (nb::handle m :
	     targets.empty() ? matches_outside_literals("_FIVM_ANY_WRITE_TARGET_RE", query) : std::vector<nb::object>{}) {
		for (int g = 1; g <= 3; ++g) {
			nb::object t = group(m, g);
			if (!t.is_none() && truthy(t)) {
				std::string name = text_of(t);
				if (std::find(seen.begin(), seen.end(), name) == seen.end()) {
					seen.push_back(name);
					targets.push_back(t);
				}
				break;
			}
		}
	}
	bool was_intercepted = truthy(intercepted);
	for (nb::handle table : targets) {
		nb::object boolean, all;
		bool failed = false;
		guard_ordinary(
		    [&] {
			    boolean = boolean_views_for(proxy, table);
			    all = all_views_for(proxy, table);
		    },
		    [&](nb::python_error &) { failed = true; });
		if (failed) {
			continue;
		}
		// The weighted bridge's views of an edge table are kept from its rows like the Boolean ones.
		std::set<std::string> kept;
		nb::object weighted = meta_entries(proxy, "_fivm_weighted_bridge_meta", table);
		nb::list unread(boolean);
		if (!weighted.is_none()) {
			for (nb::handle e : weighted) {
				kept.insert(text_of(lower(e["fivm_name"])));
				unread.append(e["fivm_name"]);
			}
		}
		if (!was_intercepted) {
			for (nb::handle view : unread) {
				record_reason(proxy, view, table, kReasonUnread);
			}
		}
		for (nb::handle view : boolean) {
			kept.insert(text_of(lower(view)));
		}
		for (nb::handle view : all) {
			if (!kept.count(text_of(lower(view)))) {
				record_reason(proxy, view, table, kReasonPayload);
			}
		}
	}
}

void warn_view_over_populated_tables(nb::handle proxy, nb::handle written) {
	if (!keeps_views(proxy)) {
		return;
	}
	nb::object query = without_comments(written);
	if (search("_FIVM_CREATE_VIEW_RE", query).is_none()) {
		return;
	}
	std::set<std::string> created;
	for (nb::handle m : every_match("_FIVM_CREATE_VIEW_NAME_RE", query)) {
		created.insert(text_of(lower(group(m, 1))));
	}
	if (created.empty()) {
		return;
	}
	nb::object via = follow_up(proxy);
	nb::object tables =
	    rows_of(via, "SELECT table_name FROM information_schema.tables WHERE table_schema = current_schema()");
	std::vector<std::pair<std::string, long long>> populated;
	for (nb::handle row : tables) {
		nb::object name = row[0];
		std::string n = text_of(name);
		if (created.count(text_of(lower(name)))) {
			continue;
		}
		bool covered = false;
		long long count = 0;
		bool failed = false;
		guard_ordinary(
		    [&] {
			    nb::object views =
			        rows_of(via, "SELECT vesk_fivm_boolean_views_for_table(?)", nb::make_tuple(name))[0][0];
			    if (views.is_none()) {
				    return;
			    }
			    for (nb::handle v : views) {
				    covered = covered || created.count(text_of(lower(v))) > 0;
			    }
		    },
		    [&](nb::python_error &) { failed = true; });
		if (failed || !covered) {
			continue;
		}
		std::string quoted = "\"";
		for (char c : n) {
			quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
		}
		guard_ordinary(
		    [&] { count = nb::cast<long long>(rows_of(via, "SELECT count(*) FROM " + quoted + "\"")[0][0]); },
		    [&](nb::python_error &) { failed = true; });
		if (!failed && count != 0) {
			populated.emplace_back(n, count);
		}
	}
	if (populated.empty()) {
		return;
	}
	std::sort(populated.begin(), populated.end());
	nb::list names;
	for (const auto &c : created) {
		names.append(nb::str(c.c_str()));
	}
	names.sort();
	std::string listed;
	std::string suggestions;
	std::string first = repr_of(names[0]);
	for (const auto &[table, count] : populated) {
		listed += (listed.empty() ? "" : ", ") + table + " (" + std::to_string(count) + " rows)";
		suggestions += std::string(suggestions.empty() ? "" : "; ") + "fivm_bulk_load(con, " + first + ", " +
		               repr_of(nb::str(table.c_str())) + ")";
	}
	warn("vesk: F-IVM view(s) " + repr_of(names) + " were created over base tables that already hold rows -- " +
	     listed +
	     ". F-IVM is incremental, so those rows were never propagated and the view starts EMPTY rather than "
	     "matching its own query. Seed it with kelvo_duckdb.fivm.fivm_bulk_load, once per base table: " +
	     suggestions +
	     " (pass payload_column= for a non-Boolean semiring). This warning is what distinguishes a view that was "
	     "never seeded from one that has diverged.");
}

std::vector<std::pair<std::string, std::string>> table_layout(nb::handle con, const std::string &table) {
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
		out += (out.empty() ? "" : ", ") + quote_identifier(name) + " " + type;
	}
	return out;
}

// -- writes read off their table ------------------------------------------------------------------

namespace {

// Whether the model keeps views over `table` that the proxy maintains from its rows.
bool keeps_views_over(nb::handle proxy, nb::handle table) {
	return nb::len(boolean_views_for(proxy, table)) > 0 || has_weighted_views(proxy, table) ||
	       has_reseed_entries(proxy, table);
}

// The table's rows and column names read on `on`, fetched whole; no rows and no columns for a
// table that is not there.
std::pair<nb::object, nb::object> read_table(nb::handle on, nb::handle ref) {
	nb::object rows = nb::list();
	nb::object columns = nb::none();
	guard_ordinary(
	    [&] {
		    nb::object result = run_statement(on, text_of(nb::str("SELECT * FROM ") + ref));
		    nb::list names;
		    for (nb::handle d : result.attr("description")) {
			    names.append(d[0]);
		    }
		    rows = result.attr("fetchall")();
		    columns = names;
	    },
	    [](nb::python_error &) {});
	return {rows, columns};
}

std::string row_key(nb::handle values) {
	return repr_of(values);
}

// What went from the table and what came into it, each row as often as its count changed.
void propagate_difference(nb::handle proxy, const HeldSnapshot &before, nb::handle rows, nb::handle columns) {
	std::map<std::string, std::vector<nb::object>> gone;
	for (nb::handle row : before.rows) {
		gone[row_key(texts_of(row))].push_back(nb::borrow(row));
	}
	nb::list added;
	for (nb::handle row : rows) {
		auto it = gone.find(row_key(texts_of(row)));
		if (it != gone.end() && !it->second.empty()) {
			it->second.pop_back();
			continue;
		}
		added.append(row);
	}
	nb::list retracted;
	for (auto &[key, left] : gone) {
		for (nb::handle row : left) {
			retracted.append(row);
		}
	}
	bool same_layout = !before.columns.is_none() && !columns.is_none() && before.columns.equal(columns);
	nb::object views = boolean_views_for(proxy, before.table);
	auto texts = [](nb::handle list) {
		std::vector<nb::object> out;
		for (nb::handle row : list) {
			out.push_back(texts_of(row));
		}
		return out;
	};
	if (nb::len(retracted) > 0 && !before.columns.is_none()) {
		// The engine holds the layout the rows had: it was told before the write.
		propagate_boolean_rows(proxy, before.table, -1, texts(retracted), views);
	}
	if (nb::len(added) > 0 && !columns.is_none()) {
		if (nb::len(views) > 0) {
			register_layout(proxy, before.table, columns);
		}
		propagate_boolean_rows(proxy, before.table, 1, texts(added), views);
	}
	if (same_layout) {
		weighted_rows_in(proxy, before.table, columns, 1, retracted, added);
	} else {
		weighted_rows_in(proxy, before.table, before.columns, -1, nb::handle(), retracted);
		weighted_rows_in(proxy, before.table, columns, 1, nb::handle(), added);
	}
	reseed_rows_in(proxy, before.table, columns, added);
}

// The table the write names, bare and as written, when it is one whose rows only the table tells.
std::optional<std::pair<nb::object, nb::object>> whole_table_target(nb::handle written, bool update_unread) {
	nb::object query = without_comments(written);
	sql_scan::Text text = scan_text(query);
	sql_scan::Text stripped = sql_scan::strip_leading_ctes(text);
	nb::str body = py_text(stripped);
	nb::object m = match_at_start("_FIVM_WHOLE_TABLE_WRITE_RE", body);
	if (!m.is_none()) {
		return std::make_pair(group(m, 2), group(m, 1));
	}
	if (!sql_scan::is_write_statement(stripped)) {
		return std::nullopt;
	}
	if (!update_unread && !upsert_updates(query) && matches_outside_literals("_FIVM_RETURNING_RE", query).empty()) {
		return std::nullopt;
	}
	m = match_at_start("_FIVM_WRITE_REF_RE", body);
	if (m.is_none()) {
		return std::nullopt;
	}
	return std::make_pair(group(m, 2), group(m, 1));
}

} // namespace

std::optional<HeldSnapshot> snapshot_before(nb::handle proxy, nb::handle query, bool update_unread) {
	if (!keeps_views(proxy)) {
		return std::nullopt;
	}
	auto target = whole_table_target(query, update_unread);
	if (!target || !keeps_views_over(proxy, target->first)) {
		return std::nullopt;
	}
	// Before the caller's statement, in its session: its transaction's rows, fetched whole.
	auto [rows, columns] = read_table(statement_connection(proxy_of(proxy)), target->second);
	if (!columns.is_none()) {
		register_layout(proxy, target->first, columns);
	}
	nb::object ref = weak_reference(proxy);
	return HeldSnapshot{ref, target->first, target->second, rows, columns};
}

void snapshot_after(nb::handle proxy, HeldSnapshot &&snapshot) {
	std::shared_ptr<Session> session = session_of(proxy_of(proxy));
	if (session->tx.open) {
		// The caller's result is the session's pending one until its next statement.
		session->held_snapshots.push_back(std::move(snapshot));
		return;
	}
	auto [rows, columns] = read_table(follow_up(proxy), snapshot.ref);
	propagate_difference(proxy, snapshot, rows, columns);
}

void settle_snapshots(Session &session) {
	if (session.held_snapshots.empty()) {
		return;
	}
	std::vector<HeldSnapshot> held;
	held.swap(session.held_snapshots);
	if (session.tx.aborted) {
		return; // nothing of the transaction will stay
	}
	for (const HeldSnapshot &snapshot : held) {
		nb::object proxy = snapshot.proxy();
		if (proxy.is_none()) {
			continue;
		}
		guard_ordinary(
		    [&] {
			    auto [rows, columns] = read_table(session.con, snapshot.ref);
			    propagate_difference(proxy, snapshot, rows, columns);
		    },
		    [&](nb::python_error &e) {
			    for (nb::handle view : boolean_views_for(proxy, snapshot.table)) {
				    record_failure(proxy, view, snapshot.table, e.value());
			    }
		    });
	}
}

void transaction_ended(Session &session, bool committed) {
	session.held_snapshots.clear();
	std::vector<HeldCall> held;
	held.swap(session.held_calls);
	if (!committed) {
		return;
	}
	// One row's call, of a row or its weight, that can join the next into one batch.
	auto one_row = [](const HeldCall &call) {
		if (call.batch) {
			return false;
		}
		std::string sql = text_of(call.sql);
		return sql == kBooleanCall || sql == kWeightedCall;
	};
	auto same_run = [&](const HeldCall &a, const HeldCall &b) {
		return one_row(b) && a.proxy.is(b.proxy) && a.sql.equal(b.sql) && a.view.equal(b.view) &&
		       a.table.equal(b.table) && nb::object(a.params[2]).equal(nb::object(b.params[2]));
	};
	for (size_t i = 0; i < held.size();) {
		const HeldCall &call = held[i];
		size_t end = i + 1;
		// Single rows written one statement at a time in the transaction go in order as batches.
		if (one_row(call)) {
			while (end < held.size() && same_run(call, held[end])) {
				++end;
			}
		}
		nb::object proxy = call.proxy();
		if (proxy.is_none()) {
			i = end;
			continue;
		}
		guard_ordinary(
		    [&] {
			    if (end - i == 1) {
				    send(proxy, call.sql, call.params, call.view, call.table, true, call.batch);
				    return;
			    }
			    bool weighted = text_of(call.sql) == kWeightedCall;
			    std::vector<nb::object> rows, payloads;
			    for (size_t k = i; k < end; ++k) {
				    rows.push_back(held[k].params[3]);
				    if (weighted) {
					    payloads.push_back(held[k].params[4]);
				    }
			    }
			    call_engine_rows(proxy, call.view, call.table, nb::cast<int>(call.params[2]), rows, payloads, true,
				                 true);
		    },
		    [](nb::python_error &) {});
		// The views moved only now: what the rules settled inside the transaction read them before.
		ConnectionProxy &p = proxy_of(proxy);
		if (!p.model.is_none()) {
			proxy_model::mark_written(p.model, p.library_model);
		}
		i = end;
	}
}

namespace {

// A helper method of the upkeep on the proxy's class, bound by the proxy's area before this one.
template <class Func, class... Extra>
void def_method(nb::handle cls, const char *name, Func &&f, const Extra &...extra) {
	nb::cpp_function_def<ConnectionProxy>(std::forward<Func>(f), nb::scope(cls), nb::name(name), nb::is_method(),
	                                      extra...);
}

void bind_methods(nb::handle cls) {
	def_method(cls, "_record_fivm_propagation_failure", &record_failure, "view_name"_a.none(), "table_name"_a.none(),
	           "exc"_a.none());
	def_method(cls, "_fivm_propagate_boolean", &propagate_boolean, "table_name"_a.none(), "op_type"_a.none(),
	           "values"_a.none(), "view_names"_a.none());
	def_method(
	    cls, "_fivm_propagate_weighted",
	    [](nb::handle self, nb::handle table, int op, nb::handle values, nb::handle cols, nb::handle views) {
		    propagate_weighted(self, table, op, values, cols, views, false);
	    },
	    "table_name"_a.none(), "op_type"_a, "values"_a.none(), "table_cols"_a.none(), "views"_a.none());
	def_method(cls, "_fivm_parse_equalities", &parse_equalities, "conjuncts"_a.none(), "params"_a.none(),
	           "start_idx"_a);
	def_method(cls, "_fivm_boolean_views_for", &boolean_views_for, "table_name"_a.none());
	def_method(cls, "_fivm_all_views_for", &all_views_for, "table_name"_a.none());
	def_method(
	    cls, "_fivm_views_for",
	    [](nb::handle self, nb::handle table, nb::handle function, nb::handle memo_key) {
		    std::string f = text_of(function);
		    std::string key = text_of(memo_key);
		    const EntryKey &memo = key == kAllMemo.text() ? kAllMemo : kBooleanMemo;
		    if (key != kAllMemo.text() && key != kBooleanMemo.text()) {
			    raise_error(PyExc_ValueError, "memo_key is _fivm_views_memo or _fivm_all_views_memo");
		    }
		    if (f != "vesk_fivm_boolean_views_for_table" && f != "vesk_fivm_views_for_table") {
			    raise_error(PyExc_ValueError,
				            "function_name is vesk_fivm_boolean_views_for_table or vesk_fivm_views_for_table");
		    }
		    return views_for(self, table, f.c_str(), memo);
	    },
	    "table_name"_a.none(), "function_name"_a, "memo_key"_a);
}

} // namespace

} // namespace kelvo::fivm_upkeep

namespace kelvo {

void bind_upkeep(nb::module_ &) {
	namespace u = fivm_upkeep;
	ViewUpkeepHooks hooks;
	hooks.upkeep_may_apply = &u::upkeep_may_apply;
	hooks.write_may_reach_views = &u::write_may_reach_views;
	hooks.bridge_table_maps[0] = &u::kWeightedMeta;
	hooks.bridge_table_maps[1] = &u::kReseedMeta;
	hooks.returning_target = &u::returning_target;
	hooks.any_statement_is_intercepted = &u::any_statement_is_intercepted;
	hooks.rows_matching_update = &u::rows_matching_update;
	hooks.propagate_rows = &u::propagate_rows;
	hooks.has_weighted_views = &u::has_weighted_views;
	hooks.propagate_weighted_rows = &u::propagate_weighted_rows;
	hooks.has_reseed_entries = &u::has_reseed_entries;
	hooks.reseed_rows = &u::reseed_rows;
	hooks.intercept = &u::intercept;
	hooks.weighted_intercept = &u::weighted_intercept;
	hooks.base_rule_reseed_intercept = &u::base_rule_reseed_intercept;
	hooks.warn_view_over_populated_tables = &u::warn_view_over_populated_tables;
	hooks.warn_write_not_intercepted = &u::warn_write_not_intercepted;
	hooks.snapshot_before = &u::snapshot_before;
	hooks.snapshot_after = &u::snapshot_after;
	hooks.settle_snapshots = &u::settle_snapshots;
	hooks.transaction_ended = &u::transaction_ended;
	install_hooks(hooks);
	u::bind_methods(nb::type<ConnectionProxy>());
}

} // namespace kelvo
