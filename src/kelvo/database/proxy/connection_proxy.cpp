// kelvo_duckdb.proxy: the ConnectionProxy, its statement path and the pass-through of the wrapped
// connection's own methods.
//
// The statement path runs for every statement a model issues. What it reads off the text comes
// from the scanners of sql_scan, what it reads of the model from model_state, and which hooks are
// replaced from one pass over the proxy's own names and a class read redone only when the class
// changes. With no hook replaced and nothing to settle, a statement that only reads, and a plain
// write to a table no view reads and no edge shape names (both told from one pass over the text
// where Python keeps it, and the tables the views read, listed once per connection), cost the
// lock, a few reads of the proxy's, its session's and its model's state, and the call.
#include "kelvo/database/proxy/connection_proxy.hpp"
#include "kelvo/database/proxy/binders.hpp"

#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/gc.hpp"
#include "kelvo/common/core/hot_path.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/interrupts.hpp"
#include "kelvo/common/core/pyio.hpp"
#include "kelvo/common/core/statement_lock.hpp"
#include "kelvo/common/core/submodules.hpp"
#include "kelvo/common/core/uninitialised.hpp"
#include "kelvo/common/state/model_state.hpp"
#include "kelvo/common/state/read_only_run.hpp"
#include "kelvo/database/proxy/column_cache.hpp"
#include "kelvo/database/proxy/edge_mirror.hpp"
#include "kelvo/database/proxy/instance_entries.hpp"
#include "kelvo/database/proxy/model_flags.hpp"
#include "kelvo/database/proxy/neighbours.hpp"
#include "kelvo/database/proxy/statement_text.hpp"
#include "kelvo/database/proxy/sync_hooks.hpp"
#include "kelvo/database/proxy/transactions.hpp"
#include "kelvo/database/proxy/view_upkeep_hooks.hpp"

#include <algorithm>
#include <array>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <vector>

namespace kelvo {

namespace {

using neighbours::Replacement;
using neighbours::replacement;

constexpr const char *kProxyModule = "kelvo_duckdb.proxy";
constexpr const char *kSqlPassthroughs[] = {"cursor",     "query",  "execute_many", "executemany", "begin",
                                            "from_query", "commit", "rollback",     "sql"};
constexpr const char *kWriteCapable[] = {"query", "executemany", "execute_many", "from_query", "sql"};

constinit EntryKey kSuppressFlush("_suppress_registration_flush");
constinit EntryKey kInternalClear("_vesk_internal_catalog_clear");
constinit EntryKey kViewMemos[] = {EntryKey("_fivm_views_memo"), EntryKey("_fivm_all_views_memo")};
constinit EntryKey kExecute("execute");
constinit EntryKey kQuery("query");

// The class as bound, for the type test of proxy_ref.
PyTypeObject *proxy_type = nullptr;

ConnectionProxy &proxy_of(nb::handle self) {
	return proxy_ref(self);
}

// For the statement path's upkeep around a statement (flushes, cache and flag upkeep): a failure
// there must never fail or replace the caller's own statement, and each upkeep step records what
// it must itself (the batch records refused registrations).
template <class Body>
void swallow(Body &&body) {
	guard_ordinary(body, [](nb::python_error &) {});
}

nb::handle empty_tuple() {
	static nb::handle empty = nb::tuple().release(); // kept for the life of the process
	return empty;
}

// fn(first, *args, **kwargs); `kwargs` may be null.
nb::object call_spread(nb::handle fn, nb::handle first, nb::handle args, nb::handle kwargs) {
	Py_ssize_t n = PyTuple_GET_SIZE(args.ptr());
	nb::object all = nb::steal(PyTuple_New(n + 1));
	if (!all.is_valid()) {
		throw nb::python_error();
	}
	PyTuple_SET_ITEM(all.ptr(), 0, first.inc_ref().ptr());
	for (Py_ssize_t i = 0; i < n; ++i) {
		PyTuple_SET_ITEM(all.ptr(), i + 1, nb::handle(PyTuple_GET_ITEM(args.ptr(), i)).inc_ref().ptr());
	}
	PyObject *res = PyObject_Call(fn.ptr(), all.ptr(), kwargs.ptr());
	if (!res) {
		throw nb::python_error();
	}
	return nb::steal(res);
}

bool no_keywords(nb::handle kwargs) {
	return !kwargs.is_valid() || PyDict_GET_SIZE(kwargs.ptr()) == 0;
}

// -- hooks ----------------------------------------------------------------------------------------

constinit EntryKey kHookNames[kHookCount] = {
    EntryKey("_fivm_any_statement_is_intercepted"),
    EntryKey("_fivm_returning_target"),
    EntryKey("_fivm_rows_matching_update"),
    EntryKey("_fivm_propagate_rows"),
    EntryKey("_fivm_intercept"),
    EntryKey("_fivm_weighted_intercept"),
    EntryKey("_fivm_base_rule_reseed_intercept"),
    EntryKey("_warn_if_fivm_view_created_over_populated_tables"),
    EntryKey("_warn_if_fivm_write_was_not_intercepted"),
    EntryKey("_mirror_edge_cache"),
};
// The built-in methods as bound on ConnectionProxy, kept for the life of the process.
PyObject *builtin_hooks[kHookCount] = {};

uint32_t hook_bit(Hook h) {
	return uint32_t{1} << static_cast<int>(h);
}

// The built-ins: the incremental-view upkeep (view_upkeep_hooks.hpp) and the edge-cache mirroring
// (edge_mirror.hpp).
namespace builtin {

bool any_statement_is_intercepted(nb::handle self, nb::handle parts) {
	return view_upkeep().any_statement_is_intercepted(self, parts);
}
nb::object returning_target(nb::handle self, nb::handle query) {
	return view_upkeep().returning_target(self, query);
}
nb::object rows_matching_update(nb::handle self, nb::handle stmt, nb::handle table, nb::handle args, nb::handle schema,
                                nb::handle alias) {
	return view_upkeep().rows_matching_update(self, stmt, table, args, schema, alias);
}
void propagate_rows(nb::handle self, nb::handle table, nb::handle multiplicity, nb::handle rows, nb::handle views) {
	view_upkeep().propagate_rows(self, table, multiplicity, rows, views);
}
bool intercept(nb::handle self, nb::handle query, nb::handle params) {
	return view_upkeep().intercept(self, query, params);
}
bool weighted_intercept(nb::handle self, nb::handle query, nb::handle params) {
	return view_upkeep().weighted_intercept(self, query, params);
}
void base_rule_reseed_intercept(nb::handle self, nb::handle query, nb::handle params) {
	view_upkeep().base_rule_reseed_intercept(self, query, params);
}
void warn_view_over_populated_tables(nb::handle self, nb::handle query) {
	view_upkeep().warn_view_over_populated_tables(self, query);
}
void warn_write_not_intercepted(nb::handle self, nb::handle query, nb::handle intercepted) {
	view_upkeep().warn_write_not_intercepted(self, query, intercepted);
}
bool mirror_edge_cache(nb::handle self, nb::handle query_str, nb::handle params) {
	return mirror_edge_writes(self, query_str, params);
}

} // namespace builtin

// Reads which hooks the proxy's class replaces, again only after the class (or a base) changed.
void refresh_class_hooks(nb::handle self, ConnectionProxy &proxy) {
	PyTypeObject *type = Py_TYPE(self.ptr());
	if (proxy.class_version != 0 && type->tp_version_tag == proxy.class_version) {
		return;
	}
	uint32_t replaced = 0;
	for (int h = 0; h < kHookCount; ++h) {
		nb::object found = nb::steal(PyObject_GetAttr(reinterpret_cast<PyObject *>(type), kHookNames[h].get()));
		if (!found.is_valid()) {
			PyErr_Clear();
		}
		if (found.ptr() != builtin_hooks[h]) {
			replaced |= uint32_t{1} << h;
		}
	}
	proxy.class_hooks = replaced;
	// The look-ups above give the type a version tag when it can have one; without one (0), the
	// class is read again at the next statement.
	proxy.class_version = type->tp_version_tag;
}

// The names the statement path reads, as found in the proxy's instance dictionary in one pass
// over it: the dictionary seldom holds any of them, and a pass costs less than a look-up each.
struct OwnNames {
	uint32_t hooks = 0;
	bool suppress_flush = false;
	bool internal_clear = false;
	bool view_memo = false;
	bool any() const {
		return hooks != 0 || suppress_flush || internal_clear || view_memo;
	}
};

// The names own_names looks for, side by side: the hooks by their number, then the markers and the
// memos, each found again by its place.
constexpr int kSuppressPlace = kHookCount, kClearPlace = kHookCount + 1, kMemoPlace = kHookCount + 2;
constexpr int kOwnNameCount = kHookCount + 4;

const std::array<PyObject *, kOwnNameCount> &own_name_keys() {
	static const std::array<PyObject *, kOwnNameCount> keys = [] {
		std::array<PyObject *, kOwnNameCount> out{};
		for (int h = 0; h < kHookCount; ++h) {
			out[h] = kHookNames[h].get();
		}
		out[kSuppressPlace] = kSuppressFlush.get();
		out[kClearPlace] = kInternalClear.get();
		out[kMemoPlace] = kViewMemos[0].get();
		out[kMemoPlace + 1] = kViewMemos[1].get();
		return out;
	}();
	return keys;
}

KELVO_HOT OwnNames own_names(nb::handle self) {
	OwnNames found;
	PyObject *dict = own_dict(self);
	if (!dict || PyDict_GET_SIZE(dict) == 0) {
		return found;
	}
	const std::array<PyObject *, kOwnNameCount> &keys = own_name_keys();
	uint32_t places = 0;
	Py_ssize_t pos = 0;
	PyObject *key = nullptr;
	PyObject *value = nullptr;
	while (PyDict_Next(dict, &pos, &key, &value)) {
		if (!PyUnicode_Check(key)) {
			continue;
		}
		// Attribute names are interned, and an interned text equals another only by identity.
		const bool interned = PyUnicode_CHECK_INTERNED(key);
		for (int k = 0; k < kOwnNameCount; ++k) {
			if (key == keys[k] || (!interned && PyUnicode_Compare(key, keys[k]) == 0)) {
				places |= uint32_t{1} << k;
			}
		}
	}
	found.hooks = places & ((uint32_t{1} << kHookCount) - 1);
	found.suppress_flush = (places >> kSuppressPlace) & 1;
	found.internal_clear = (places >> kClearPlace) & 1;
	found.view_memo = (places >> kMemoPlace) & 3;
	return found;
}

// The hooks as they stand at one stage of a statement: read once, then each call goes to the
// replacement, when there is one, or straight to the built-in.
class StageHooks {
public:
	StageHooks(ConnectionProxy &proxy, nb::handle self) : StageHooks(proxy, self, own_names(self)) {
	}
	StageHooks(ConnectionProxy &proxy, nb::handle self, const OwnNames &own) : self_(self), own_(own) {
		refresh_class_hooks(self, proxy);
		replaced_ = own_.hooks | proxy.class_hooks;
	}
	const OwnNames &own() const {
		return own_;
	}
	bool replaced() const {
		return replaced_ != 0;
	}
	bool replaces(Hook h) const {
		return (replaced_ & hook_bit(h)) != 0;
	}

	template <class Builtin, class... Args>
	nb::object call(Hook h, Builtin &&builtin, Args &&...args) const {
		if (replaced_ & hook_bit(h)) {
			return replacing(h)(std::forward<Args>(args)...);
		}
		if constexpr (std::is_void_v<decltype(builtin(self_, std::forward<Args>(args)...))>) {
			builtin(self_, std::forward<Args>(args)...);
			return nb::none();
		} else {
			return nb::cast(builtin(self_, std::forward<Args>(args)...));
		}
	}

private:
	nb::object replacing(Hook h) const {
		const EntryKey &name = kHookNames[static_cast<int>(h)];
		if (own_.hooks & hook_bit(h)) {
			if (PyObject *value = own_entry(self_, name)) {
				return nb::borrow(value);
			}
		}
		return nb::getattr(self_, name.text());
	}

	nb::handle self_;
	OwnNames own_;
	uint32_t replaced_ = 0;
};

// -- state kept on the proxy ----------------------------------------------------------------------

// Takes and clears a one-shot marker kept in the proxy's instance dictionary.
bool take_marker(nb::handle self, const EntryKey &key) {
	nb::object value = take_entry(self, key);
	return value.is_valid() && truthy(value);
}

void invalidate_view_memo(nb::handle self) {
	for (const auto &memo : kViewMemos) {
		take_entry(self, memo);
	}
	proxy_of(self).state->view_tables.reset();
}

// The memos only remember views; a statement that may have registered or dropped one forgets them,
// in every proxy over the connection, and every connection lists the tables views read anew.
void forget_views_if_registered(nb::handle self, const OwnNames &own, sql_scan::TextView text,
                                const sql_scan::TextFacts &facts) {
	if (!facts.may_name_engine() || !sql_scan::mentions_view_registration(text)) {
		return;
	}
	views_may_have_changed();
	const std::vector<ConnectionProxy *> &all = proxy_of(self).state->proxies;
	if (!own.view_memo && all.size() <= 1) {
		return;
	}
	invalidate_view_memo(self);
	for (ConnectionProxy *p : all) {
		nb::handle other = nb::find(p);
		if (other.is_valid() && !other.is(self)) {
			invalidate_view_memo(other);
		}
	}
}

void invalidate_column_cache(nb::handle self) {
	swallow([&] { replacement(Replacement::invalidate_all)(self); });
}

// Applies what statements that just succeeded did to table shapes. Only ADD COLUMN can be read
// off the text; any other change of one table drops its entry, anything unknown drops them all.
void track_column_schema(nb::handle self, const std::vector<sql_scan::ColumnEffect> &effects) {
	for (const auto &effect : effects) {
		switch (effect.kind) {
		case sql_scan::ColumnEffect::added:
			replacement(Replacement::note_column_added)(self, py_text(effect.table), py_text(effect.column));
			break;
		case sql_scan::ColumnEffect::dropped:
			replacement(Replacement::invalidate_table)(self, py_text(effect.table));
			break;
		case sql_scan::ColumnEffect::everything:
			replacement(Replacement::invalidate_all)(self);
			return;
		}
	}
}

nb::object aux_con(nb::handle self) {
	auto &proxy = proxy_of(self);
	if (!proxy.aux.is_valid()) {
		// Of the raw connection, not through a proxy it may wrap: a proxy's cursor is a proxy too.
		nb::object cursor = nb::getattr(proxy.state->raw(), "cursor", nb::none());
		proxy.aux = cursor.is_none() ? proxy.con : nb::object(cursor());
	}
	return proxy.aux;
}

// Inside the caller's transaction the registrations go through the proxy's own cursor, where the
// engine's refusal aborts nothing, and foreign keys wait for the commit: their judgement is on data
// that may still roll back, and the engine cannot take a registered key back.
void flush_registrations(nb::handle self) {
	ConnectionProxy &proxy = proxy_of(self);
	nb::handle model = proxy.model;
	// Beside another thread's open transaction they wait, queued, for a statement that may run.
	if (model.is_none() || !proxy_model::has_pending_registrations(model) || another_session_in_transaction(proxy)) {
		return;
	}
	if (!session_of(proxy)->tx.open) {
		swallow([&] { flush_pending_registrations(model, FlushRoute{self, self, false}); });
		return;
	}
	if (holds_only_foreign_keys(model)) {
		return;
	}
	TransactionWatch watch(self);
	nb::object via = aux_con(self);
	swallow([&] { flush_pending_registrations(model, FlushRoute{via, self, true}); });
	watch.check("the flush of the model's queued registrations");
}

// -- the statement path ---------------------------------------------------------------------------

// At a statement's start, under the lock: refused beside another session's open transaction; the
// session takes what the others shared since; a proxy's own session is the one its library work
// reaches while the statement runs.
void enter_statement(ConnectionProxy &proxy, std::optional<SessionInUse> &in_use) {
	refuse_beside_open_transaction(proxy);
	if (proxy.wraps_proxy) {
		return; // the proxy it wraps does all this
	}
	std::shared_ptr<Session> session = session_of(proxy);
	catch_up(*proxy.state, *session);
	if (proxy.own) {
		in_use.emplace(*proxy.state, proxy.own);
	}
	if (!session->held_snapshots.empty()) {
		swallow([&] { view_upkeep().settle_snapshots(*session); });
	}
}

// Whether it ran the settling.
bool settle_rules(nb::handle model, bool library) {
	if (!proxy_model::settle_due(model, library)) {
		return false;
	}
	// The model's pending rules are its own work, not a read-only run's that a statement sets off.
	OutsideReadOnlyRun settling;
	guard_ordinary([&] { model.attr("flush_and_evaluate")(); },
	               [&](nb::python_error &e) {
		               py_print("PROXY EXCEPTION: " + error_text(e));
		               nb::module_::import_("traceback")
		                   .attr("print_exception")(e.value(), "file"_a = nb::module_::import_("sys").attr("stderr"));
	               });
	return true;
}

void mark_written(ConnectionProxy &proxy) {
	if (!proxy.model.is_none()) {
		proxy_model::mark_written(proxy.model, proxy.library_model);
	}
}

// Whether a write target has views to keep: Boolean ones, or the weighted bridge's over its table.
bool has_views(nb::handle self, nb::handle target) {
	if (target.is_none()) {
		return false;
	}
	return truthy(target[2]) || view_upkeep().has_weighted_views(self, target[0]) ||
	       (nb::int_(target[1]).equal(nb::int_(1)) && view_upkeep().has_reseed_entries(self, target[0]));
}

bool is_update(nb::handle target) {
	return nb::int_(target[1]).equal(nb::int_(0));
}

bool is_sequence(nb::handle h) {
	return nb::isinstance<nb::list>(h) || nb::isinstance<nb::tuple>(h);
}

// The statement's text and parameters in the forms the statement hooks take.
class HookArguments {
public:
	HookArguments(nb::handle text, sql_scan::TextView chars, nb::handle args)
	    : text_(text), chars_(chars), args_(args) {
	}
	// The text without surrounding white space: the text itself when it has none.
	nb::handle query_str() {
		if (!query_str_.is_valid()) {
			bool padded = !chars_.empty() && (sql_scan::is_space(chars_.front()) || sql_scan::is_space(chars_.back()));
			query_str_ = padded ? nb::object(text_.attr("strip")()) : nb::borrow(text_);
		}
		return query_str_;
	}
	// One sequence: the single list or tuple argument, or else the tuple of all of them.
	nb::handle params() const {
		if (PyTuple_GET_SIZE(args_.ptr()) == 1 && is_sequence(PyTuple_GET_ITEM(args_.ptr(), 0))) {
			return PyTuple_GET_ITEM(args_.ptr(), 0);
		}
		return args_;
	}

private:
	nb::handle text_;
	sql_scan::TextView chars_;
	nb::handle args_; // the call's positional arguments, a tuple
	nb::object query_str_;
};

nb::object run_on_connection(nb::handle con, nb::handle query, nb::handle args, nb::handle kwargs) {
	return interruptible(con, [&] {
		if (PyTuple_GET_SIZE(args.ptr()) == 0 && no_keywords(kwargs)) {
			PyObject *res = PyObject_CallMethodOneArg(con.ptr(), kExecute.get(), query.ptr());
			if (!res) {
				throw nb::python_error();
			}
			return nb::steal(res);
		}
		return call_spread(con.attr("execute"), query, args, kwargs);
	});
}

nb::object execute(nb::handle self, nb::handle query, nb::handle args, nb::handle kwargs);

// The session connection's `execute`, bound once while its class stays as it was, for a connection
// that can take no attribute of its own (no instance dictionary: DuckDB's); invalid for any other.
KELVO_HOT nb::handle bound_execute(Session &session) {
	PyTypeObject *type = Py_TYPE(session.con.ptr());
	if (type->tp_version_tag == 0 || type->tp_dictoffset != 0 || (type->tp_flags & Py_TPFLAGS_MANAGED_DICT)) {
		return nb::handle();
	}
	if (session.bound_version != type->tp_version_tag) {
		session.bound_execute = nb::getattr(session.con, kExecute.get());
		session.bound_version = type->tp_version_tag;
	}
	return session.bound_execute;
}

KELVO_HOT nb::object run_in_session(Session &session, nb::handle query, nb::handle args, nb::handle kwargs) {
	nb::handle bound = bound_execute(session);
	if (!bound.is_valid()) {
		return run_on_connection(session.con, query, args, kwargs);
	}
	return interruptible(session.con, [&] {
		if (PyTuple_GET_SIZE(args.ptr()) == 0 && no_keywords(kwargs)) {
			PyObject *res = PyObject_CallOneArg(bound.ptr(), query.ptr());
			if (!res) {
				throw nb::python_error();
			}
			return nb::steal(res);
		}
		return call_spread(bound, query, args, kwargs);
	});
}

// A parameterless string whose parts need their written rows reported runs part by part; an
// invalid object when it runs as one statement.
nb::object run_split(const StageHooks &hooks, nb::handle self, nb::handle text, const sql_scan::TextFacts &facts,
                     bool catalog_neutral) {
	if (!facts.several) {
		return nb::object();
	}
	ConnectionProxy &proxy = proxy_of(self);
	nb::object parts = nb::none();
	swallow([&] {
		nb::list texts;
		for (nb::handle s : proxy.con.attr("extract_statements")(text)) {
			texts.append(s.attr("query"));
		}
		parts = texts;
	});
	if (parts.is_none() || nb::len(parts) <= 1) {
		return nb::object();
	}
	if (!truthy(hooks.call(Hook::any_statement_is_intercepted, builtin::any_statement_is_intercepted, parts))) {
		return nb::object();
	}
	nb::object res = nb::none();
	for (nb::handle part : parts) {
		if (catalog_neutral) {
			nb::setattr(self, kSuppressFlush.text(), nb::bool_(true));
		}
		res = execute(self, part, empty_tuple(), nb::handle());
	}
	return res;
}

nb::object returning_target(const StageHooks &hooks, nb::handle text) {
	nb::object target = nb::none();
	swallow([&] { target = hooks.call(Hook::returning_target, builtin::returning_target, text); });
	return target;
}

// A failed statement can abort the transaction, and with it shapes already recorded.
void statement_failed(nb::handle self, const std::vector<sql_scan::TransactionControl> &controls,
                      const nb::python_error &e) {
	if (!is_ordinary(e)) {
		return;
	}
	invalidate_column_cache(self);
	invalidate_view_memo(self);
	swallow([&] { note_failed_statement(self, controls, e); });
}

// The statement path whole, under the statement lock; `known` the facts of the text when the caller
// read them already.
nb::object run_statement(ConnectionProxy &proxy, nb::handle self, nb::handle query, nb::handle args, nb::handle kwargs,
                         const sql_scan::TextFacts *known) {
	std::optional<SessionInUse> in_use;
	enter_statement(proxy, in_use);
	OwnNames own = own_names(self);
	bool catalog_neutral = own.suppress_flush && take_marker(self, kSuppressFlush);
	own.suppress_flush = false;
	nb::handle model = proxy.model; // fixed at construction
	nb::str text = nb::str(query);
	// Settling and flushing run statements of their own, whose code may change the proxy's names.
	bool library_work = !model.is_none() && settle_rules(model, proxy.library_model);
	StatementChars statement(text);
	sql_scan::TextView chars = statement.view();
	sql_scan::TextFacts facts = known ? *known : sql_scan::text_facts(chars);
	std::vector<sql_scan::TransactionControl> controls = sql_scan::transaction_controls(chars, facts);
	// Before the statement it guards: queued registrations ahead of a BEGIN go out in autocommit.
	if (!catalog_neutral && !model.is_none() && proxy_model::has_pending_registrations(model, proxy.library_model) &&
	    !sql_scan::is_schema_only_ddl(chars)) {
		flush_registrations(self);
		library_work = true;
	}
	if (!controls.empty() && controls.front() == sql_scan::TransactionControl::begin) {
		flush_before_begin(self);
		library_work = true;
	}
	StageHooks before(proxy, self, library_work ? own_names(self) : own);
	if (PyTuple_GET_SIZE(args.ptr()) == 0 && no_keywords(kwargs)) {
		// A write whose rows the engine must be told about runs alone, so DuckDB reports them.
		nb::object res = run_split(before, self, text, facts, catalog_neutral);
		if (res.is_valid()) {
			return res;
		}
	}
	bool quiet = controls.empty() && !before.replaced() && sql_scan::is_quiet_read(facts);
	// Decided once, before any of it: a statement that cannot write a table the views or the
	// weighted bridge keep pays for no view upkeep; the edge mirroring after it still runs.
	bool upkeep = !quiet && (before.replaced() || view_upkeep().upkeep_may_apply(self, chars, facts));
	if (quiet) {
		// No upkeep after it can apply: the built-ins would each find nothing to do.
		try {
			return run_on_connection(statement_connection(proxy), query, args, kwargs);
		} catch (nb::python_error &e) {
			statement_failed(self, controls, e);
			throw;
		}
	}
	// What the proxy reads for the upkeep is the text without its comments: a leading one would
	// hide the first word, one in a WHERE take the place of SQL. A text with no comment mark has none.
	std::optional<sql_scan::Text> uncommented;
	if (facts.comment) {
		uncommented = sql_scan::without_comments(chars);
	}
	sql_scan::TextView written = uncommented ? sql_scan::TextView(*uncommented) : chars;
	nb::object target = upkeep ? returning_target(before, text) : nb::none();
	nb::object old_rows;
	bool update_unread = false;
	if (has_views(self, target) && is_update(target)) {
		nb::object stmt = py_text(sql_scan::strip_leading_ctes(sql_scan::strip_trailing_semicolons(written)));
		nb::object read = before.call(Hook::rows_matching_update, builtin::rows_matching_update, stmt,
		                              nb::object(target[0]), args, nb::object(target[3]), nb::object(target[4]));
		if (read.is_none()) {
			target = nb::none();
			update_unread = true;
		} else {
			old_rows = nb::list(read);
		}
	}
	// What neither DuckDB's report nor the text tells is read off the table, before and after.
	std::optional<HeldSnapshot> snapshot;
	if (upkeep && target.is_none() && !sql_scan::is_quiet_read(facts)) {
		swallow([&] { snapshot = view_upkeep().snapshot_before(self, text, update_unread); });
	}
	nb::object res;
	nb::object written_rows;
	bool intercepted = has_views(self, target);
	if (intercepted && sql_scan::is_write_statement(written)) {
		// The upkeep after the statement reads the table's columns: read now, in the caller's session,
		// they are there then without a read that would take the place of the caller's result.
		swallow([&] { proxy_table_columns(self, nb::object(target[0])); });
	}
	// Inside work that Ctrl-C stops at a statement's end, the write and its upkeep count as one.
	std::optional<HeldInterrupts> held;
	if (upkeep && HeldInterrupts::stopping_between_statements()) {
		held.emplace();
	}
	try {
		nb::object on = statement_connection(proxy);
		if (intercepted) {
			// The caller's text as written, but for what follows its last token.
			nb::str returning = py_text(
			    (uncommented ? sql_scan::strip_trailing_comments(chars) : sql_scan::strip_trailing_semicolons(chars)) +
			    U" RETURNING *");
			interruptible(on, [&] {
				res = call_spread(on.attr("execute"), returning, args, kwargs);
				written_rows = res.attr("fetchall")();
			});
		} else {
			res = run_on_connection(on, query, args, kwargs);
		}
	} catch (nb::python_error &e) {
		statement_failed(self, controls, e);
		throw;
	}
	// What the statement wrote has landed: its views' upkeep is not stopped half-way by Ctrl-C.
	if (upkeep && !held) {
		held.emplace();
	}
	if (!controls.empty()) {
		note_transaction_controls(self, controls);
	}

	sql_scan::StatementEffects effects = sql_scan::statement_effects(chars, facts);
	StageHooks after(proxy, self, own_names(self));
	swallow([&] { forget_views_if_registered(self, after.own(), chars, facts); });
	swallow([&] {
		// This statement wiped the catalog every model of the database shares, unless a resync of
		// ours issued it and takes its own epoch.
		bool internal = after.own().internal_clear && take_marker(self, kInternalClear);
		if (!internal && facts.may_name_engine() && sql_scan::clears_catalog(chars)) {
			sync_hooks().invalidate_sync_epoch();
		}
	});
	if (upkeep) {
		swallow(
		    [&] { after.call(Hook::warn_view_over_populated_tables, builtin::warn_view_over_populated_tables, text); });
	}
	if (!effects.columns.empty()) {
		swallow([&] { track_column_schema(self, effects.columns); });
	}

	swallow([&] {
		HookArguments hooked(text, chars, args);
		// Whether the statement's rows reached the views: DuckDB's own report of them, the table read
		// again, else what the text fallbacks could read off the statement.
		if (upkeep) {
			bool rows_read = intercepted || snapshot.has_value();
			if (snapshot) {
				swallow([&] { view_upkeep().snapshot_after(self, std::move(*snapshot)); });
			}
			swallow([&] {
				if (snapshot) {
					return;
				}
				if (target.is_none()) {
					rows_read =
					    truthy(after.call(Hook::intercept, builtin::intercept, hooked.query_str(), hooked.params()));
					return;
				}
				if (!intercepted) {
					return;
				}
				nb::object table = target[0], views = target[2];
				auto propagate = [&](nb::handle multiplicity, nb::handle rows) {
					after.call(Hook::propagate_rows, builtin::propagate_rows, table, multiplicity, rows, views);
				};
				if (is_update(target)) {
					propagate(nb::int_(-1), old_rows);
					propagate(nb::int_(1), written_rows);
					view_upkeep().propagate_weighted_rows(self, table, 1, old_rows, written_rows);
				} else {
					propagate(nb::object(target[1]), written_rows);
					view_upkeep().propagate_weighted_rows(self, table, nb::cast<int>(target[1]), nb::handle(),
					                                      written_rows);
					if (nb::cast<int>(target[1]) == 1) {
						view_upkeep().reseed_rows(self, table, written_rows);
					}
				}
			});
			if (!intercepted && !snapshot) {
				swallow([&] {
					rows_read = truthy(after.call(Hook::weighted_intercept, builtin::weighted_intercept,
					                              hooked.query_str(), hooked.params())) ||
					            rows_read;
				});
			}
			swallow([&] {
				after.call(Hook::warn_write_not_intercepted, builtin::warn_write_not_intercepted, text,
				           nb::bool_(rows_read));
			});
			if (!intercepted && !snapshot) {
				swallow([&] {
					after.call(Hook::base_rule_reseed_intercept, builtin::base_rule_reseed_intercept,
					           hooked.query_str(), hooked.params());
				});
			}
		}
		// After the views' upkeep, whose column reads may settle the rules: a pass settled in the middle of
		// it copied back views that had not taken this write yet, and must run again.
		if (effects.writes || snapshot || (uncommented && sql_scan::is_write_statement(written))) {
			mark_written(proxy);
		}
		// The built-in mirroring announces nothing for a text no edge-writing shape can match.
		if (after.replaces(Hook::mirror_edge_cache) || may_hold_edge_write(chars, facts)) {
			after.call(Hook::mirror_edge_cache, builtin::mirror_edge_cache, hooked.query_str(), hooked.params());
		}
	});
	if (held) {
		held->release();
	}
	return res;
}

// Whether nothing of the statement path but a reading of its text can apply to a statement now,
// told without doing any of it: no name of the proxy's own, no hook of its class, nothing for its
// session to take or to settle, no other session's open transaction, nothing for its model to
// settle or send. The session it runs in, when so; null when the path must run whole.
KELVO_HOT Session *plain_session(ConnectionProxy &proxy, nb::handle self) {
	if (proxy.wraps_proxy || proxy.own || proxy.class_version == 0 ||
	    Py_TYPE(self.ptr())->tp_version_tag != proxy.class_version || proxy.class_hooks != 0) {
		return nullptr;
	}
	const ConnectionState &state = *proxy.state;
	Session *session = made_thread_session(state);
	if (!session || !state.transaction_holder.expired() || session->setup_seen != state.setup_version ||
	    !session->held_snapshots.empty() || own_names(self).any()) {
		return nullptr;
	}
	nb::handle model = proxy.model;
	if (!model.is_none() && (!proxy.library_model || proxy_model::settle_due(model, true) ||
	                         proxy_model::has_pending_registrations(model, true))) {
		return nullptr;
	}
	return session;
}

// Whether no write can reach a view, told without a call into the view upkeep: the connection's
// listing of the tables views read is current and empty, and the library's model maps no table for
// the weighted bridge.
KELVO_HOT bool keeps_no_table(ConnectionProxy &proxy) {
	const ConnectionState &state = *proxy.state;
	if (!state.view_tables || state.view_tables_epoch != view_epoch() || !state.view_tables->empty()) {
		return false;
	}
	if (proxy.model.is_none()) {
		return true;
	}
	if (!proxy.library_model) {
		return false;
	}
	PyObject *dict = own_dict(proxy.model);
	for (const EntryKey *map : view_upkeep().bridge_table_maps) {
		PyObject *tables = map ? dict_entry(dict, *map) : nullptr;
		if (tables && tables != Py_None && truthy(tables)) {
			return false;
		}
	}
	return true;
}

// `args` is the tuple of positional parameters, `kwargs` a dictionary or null. A read that needs
// nothing more, or a write that reaches no view and no edge mirroring, is told from the text where
// Python keeps it, and runs at once: all the path would do after a write like that is mark it.
KELVO_HOT nb::object execute(nb::handle self, nb::handle query, nb::handle args, nb::handle kwargs) {
	ConnectionProxy &proxy = *nb::inst_ptr<ConnectionProxy>(self); // every caller holds a proxy
	LockHold hold(proxy.lock());
	PyObject *text = query.ptr();
	if (!PyUnicode_CheckExact(text) || !PyUnicode_IS_ASCII(text)) {
		return run_statement(proxy, self, query, args, kwargs, nullptr);
	}
	std::string_view ascii(reinterpret_cast<const char *>(PyUnicode_1BYTE_DATA(text)),
	                       static_cast<size_t>(PyUnicode_GET_LENGTH(text)));
	sql_scan::TextFacts facts = sql_scan::text_facts(ascii);
	bool read = sql_scan::is_quiet_read(facts);
	bool write = !read && sql_scan::is_plain_write(facts);
	Session *session = read || write ? plain_session(proxy, self) : nullptr;
	if (!session || (write && ((!keeps_no_table(proxy) && view_upkeep().write_may_reach_views(self, ascii, facts)) ||
	                           may_hold_edge_write(ascii, facts)))) {
		return run_statement(proxy, self, query, args, kwargs, &facts);
	}
	nb::object res;
	try {
		res = run_in_session(*session, query, args, kwargs);
	} catch (nb::python_error &e) {
		statement_failed(self, {}, e);
		throw;
	}
	if (write) {
		swallow([&] { mark_written(proxy); });
	}
	return res;
}

nb::object execute_catalog_neutral(nb::handle self, nb::handle query, nb::handle args, nb::handle kwargs) {
	// Held from the flag to its statement's end, so no other thread's statement takes it.
	LockHold hold(proxy_of(self).lock());
	refuse_beside_open_transaction(proxy_of(self));
	nb::setattr(self, kSuppressFlush.text(), nb::bool_(true));
	return execute(self, query, args, kwargs);
}

// `execute` and `execute_catalog_neutral` take the interpreter's fast calling convention
// directly: they are on the path of every statement, and the generic binding of a signature with
// `*args, **kwargs` builds a tuple and a dictionary for every call.
template <nb::object (*Run)(nb::handle, nb::handle, nb::handle, nb::handle)>
KELVO_HOT PyObject *statement_entry(PyObject *self, PyObject *const *argv, Py_ssize_t nargs,
                                    PyObject *kwnames) noexcept {
	try {
		nb::handle query = nargs > 0 ? argv[0] : nullptr;
		nb::object args = nargs <= 1 ? nb::borrow(empty_tuple()) : nb::steal(PyTuple_New(nargs - 1));
		if (!args.is_valid()) {
			throw nb::python_error();
		}
		for (Py_ssize_t i = 1; i < nargs; ++i) {
			PyTuple_SET_ITEM(args.ptr(), i - 1, nb::handle(argv[i]).inc_ref().ptr());
		}
		nb::object kwargs;
		Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
		for (Py_ssize_t k = 0; k < nkw; ++k) {
			PyObject *name = PyTuple_GET_ITEM(kwnames, k);
			if (PyUnicode_Compare(name, kQuery.get()) == 0) {
				if (query.is_valid()) {
					raise_error(PyExc_TypeError, "got multiple values for argument 'query'");
				}
				query = argv[nargs + k];
				continue;
			}
			if (!kwargs.is_valid()) {
				kwargs = nb::dict();
			}
			PyDict_SetItem(kwargs.ptr(), name, argv[nargs + k]);
		}
		if (!query.is_valid()) {
			raise_error(PyExc_TypeError, "missing required argument 'query'");
		}
		return Run(self, query, args, kwargs).release().ptr();
	} catch (nb::python_error &e) {
		e.restore();
	} catch (const std::bad_alloc &) {
		PyErr_NoMemory();
	} catch (const std::bad_cast &) {
		PyErr_SetString(PyExc_TypeError, "an argument of the statement has the wrong type");
	} catch (const std::exception &e) {
		PyErr_SetString(PyExc_RuntimeError, e.what());
	}
	return nullptr;
}

template <nb::object (*Run)(nb::handle, nb::handle, nb::handle, nb::handle)>
PyCFunction fast_method() {
	return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&statement_entry<Run>));
}

PyMethodDef kStatementMethods[] = {
    {"execute", fast_method<&execute>(), METH_FASTCALL | METH_KEYWORDS,
	 "execute($self, query, *args, **kwargs)\n--\n\nRuns one statement (or a string of them) through the "
	 "statement path."},
    {"execute_catalog_neutral", fast_method<&execute_catalog_neutral>(), METH_FASTCALL | METH_KEYWORDS,
	 "execute_catalog_neutral($self, query, *args, **kwargs)\n--\n\nAs `execute`, without first issuing "
	 "queued registrations: for statements that cannot observe the engine's semantic catalog."},
};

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
	ConnectionProxy &proxy = proxy_of(self);
	swallow([&] { mark_written(proxy); });
	swallow([&] {
		// A batch carries one parameter set per statement; the text interception reads one
		// statement's values, so only a batch of exactly one set gives it any.
		nb::object params = nb::tuple();
		if (nb::len(args) >= 2) {
			nb::object sets = args[1];
			if (is_sequence(sets) && nb::len(sets) == 1 && is_sequence(sets[0])) {
				params = sets[0];
			}
		}
		StageHooks(proxy, self).call(Hook::intercept, builtin::intercept, nb::str(stmt).attr("strip")(), params);
	});
}

// Runs the raw call; a BEGIN first sends what must not wait inside the caller's transaction, and
// a failure is told to the transaction tracking before it propagates.
nb::object run_transaction_aware(nb::handle self, const std::vector<sql_scan::TransactionControl> &controls,
                                 nb::handle attr, const nb::args &args, const nb::kwargs &kwargs) {
	if (!controls.empty() && controls.front() == sql_scan::TransactionControl::begin) {
		flush_before_begin(self);
	}
	try {
		return interruptible(self, [&] { return attr(*args, **kwargs); });
	} catch (nb::python_error &e) {
		if (is_ordinary(e)) {
			swallow([&] { note_failed_statement(self, controls, e); });
		}
		throw;
	}
}

nb::object wrapped_locked(nb::handle self, const std::string &name, nb::handle attr, nb::args args, nb::kwargs kwargs) {
	ConnectionProxy &proxy = proxy_of(self);
	std::optional<SessionInUse> in_use;
	enter_statement(proxy, in_use);
	nb::object stmt = nb::str("");
	if (nb::len(args) >= 1 && nb::isinstance<nb::str>(args[0])) {
		stmt = nb::str(args[0]);
	}
	StatementChars statement(stmt);
	sql_scan::TextView chars = statement.view();
	sql_scan::TextFacts facts = sql_scan::text_facts(chars);
	sql_scan::StatementEffects effects = sql_scan::statement_effects(chars, facts);
	std::optional<sql_scan::Text> uncommented;
	if (facts.comment) {
		uncommented = sql_scan::without_comments(chars);
	}
	bool is_write = !chars.empty() && (effects.writes || (uncommented && sql_scan::is_write_statement(*uncommented)));
	if (is_write && (name == "executemany" || name == "execute_many") && nb::len(args) >= 2) {
		if (has_views(self, returning_target(StageHooks(proxy, self), stmt))) {
			// Each parameter set takes the full statement path, so DuckDB reports its rows.
			nb::object res = nb::none();
			for (nb::handle params : args[1]) {
				res = execute(self, stmt, nb::make_tuple(params), nb::handle());
			}
			return res;
		}
	}
	std::vector<sql_scan::TransactionControl> controls = sql_scan::transaction_controls(chars, facts);
	nb::object result = run_transaction_aware(self, controls, attr, args, kwargs);
	if (!controls.empty()) {
		note_transaction_controls(self, controls);
	}
	if (!chars.empty()) {
		swallow([&] { track_column_schema(self, effects.columns); });
		swallow([&] { forget_views_if_registered(self, own_names(self), chars, facts); });
	}
	if (is_write) {
		after_external_write(self, stmt, args);
	}
	return result;
}

nb::object wrapper(nb::handle self, nb::object body) {
	return nb::cpp_function(
	    [self = nb::borrow(self), body = std::move(body)](nb::args args, nb::kwargs kwargs) {
		    // The whole sequence, raw call and bookkeeping, under the statement lock.
		    LockHold hold(proxy_of(self).lock());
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

// The connection's own begin, commit and rollback, under the statement lock so they never land
// inside another thread's statement sequence, and told to the transaction tracking like the
// statements of the same name. A rollback can undo DDL the caches already recorded, like a
// statement failing in `execute`.
nb::object wrap_transaction_method(nb::handle self, sql_scan::TransactionControl control, nb::object attr) {
	nb::object body =
	    nb::cpp_function([self = nb::borrow(self), control, attr](nb::args args, nb::kwargs kwargs) -> nb::object {
		    std::optional<SessionInUse> in_use;
		    enter_statement(proxy_of(self), in_use);
		    std::vector<sql_scan::TransactionControl> controls{control};
		    nb::object result = run_transaction_aware(self, controls, attr, args, kwargs);
		    if (control == sql_scan::TransactionControl::rollback) {
			    swallow([&] {
				    invalidate_column_cache(self);
				    invalidate_view_memo(self);
			    });
		    }
		    note_transaction_controls(self, controls);
		    return result;
	    });
	return wrapper(self, body);
}

nb::object wrap_rollback(nb::handle self, nb::object attr) {
	return wrap_transaction_method(self, sql_scan::TransactionControl::rollback, std::move(attr));
}

// A proxy over a new cursor of the connection, for the same model: its statements take the same
// statement lock and upkeep, in a session of their own.
nb::object cursor_proxy(nb::handle self) {
	ConnectionProxy &p = proxy_of(self);
	std::shared_ptr<Session> session = open_session(p.state);
	nb::object made = nb::inst_alloc(nb::type<ConnectionProxy>());
	ConnectionProxy *q = nb::inst_ptr<ConnectionProxy>(made);
	new (q) ConnectionProxy{session->con, p.model, p.state, session, {}, p.library_model};
	nb::inst_mark_ready(made);
	p.state->proxies.push_back(q);
	return made;
}

// A data frame registered through the proxy is every session's: each takes it before its next
// statement, so a query of one thread reads what another registered.
nb::object shared_registration(nb::handle self, bool registering, nb::object attr) {
	return nb::cpp_function(
	    [self = nb::borrow(self), registering, attr](nb::args args, nb::kwargs kwargs) -> nb::object {
		    ConnectionProxy &proxy = proxy_of(self);
		    LockHold hold(proxy.lock());
		    std::shared_ptr<Session> session = session_of(proxy);
		    nb::object result = attr(*args, **kwargs);
		    nb::object name = nb::len(args) >= 1 ? nb::object(args[0]) : nb::object(kwargs["view_name"]);
		    nb::object frame = registering
			                       ? (nb::len(args) >= 2 ? nb::object(args[1]) : nb::object(kwargs["python_object"]))
			                       : nb::object(nb::none());
		    share_registration(*proxy.state, *session, nb::cast<std::string>(nb::str(name)), frame);
		    return result;
	    },
	    nb::name(registering ? "register" : "unregister"));
}

nb::object forward(nb::handle self, const std::string &name) {
	if (name.rfind("__", 0) == 0) {
		raise_error(PyExc_AttributeError, name);
	}
	ConnectionProxy &proxy = proxy_of(self);
	if (among(name, kSqlPassthroughs)) {
		flush_registrations(self);
	}
	bool sessions = proxy.state->thread_sessions.is_valid() && !proxy.wraps_proxy;
	if (name == "interrupt" && sessions) {
		return nb::cpp_function([state = proxy.state] { interrupt_every_session(*state); }, nb::name("interrupt"));
	}
	if (name == "cursor") {
		if (sessions) {
			return nb::cpp_function([self = nb::borrow(self)] { return cursor_proxy(self); }, nb::name("cursor"));
		}
		// A cursor's statements never pass through here: the column cache stops vouching for what
		// it lists.
		swallow([&] { note_untracked_ddl_path(self); });
	}
	// Closing the model's connection closes the connection the proxy was made over, whichever
	// thread asks; everything else is the calling thread's session's.
	nb::object attr = nb::getattr(name == "close" ? proxy.con : statement_connection(proxy), name.c_str());
	bool callable = PyCallable_Check(attr.ptr());
	if (sessions && callable && (name == "register" || name == "unregister")) {
		return shared_registration(self, name == "register", attr);
	}
	if (callable && among(name, kWriteCapable)) {
		return wrap_write_capable(self, name, attr);
	}
	if (callable && name == "rollback") {
		return wrap_rollback(self, attr);
	}
	if (callable && name == "begin") {
		return wrap_transaction_method(self, sql_scan::TransactionControl::begin, attr);
	}
	if (callable && name == "commit") {
		return wrap_transaction_method(self, sql_scan::TransactionControl::commit, attr);
	}
	return attr;
}

nb::object frozen(const auto &names) {
	nb::list items;
	for (const char *n : names) {
		items.append(n);
	}
	return nb::module_::import_("builtins").attr("frozenset")(items);
}

// Where the calling thread's statements of a proxy run, for the stop of an interrupted one.
nb::object find_statement_session(nb::handle con) {
	if (!proxy_type || !PyObject_TypeCheck(con.ptr(), proxy_type) || !nb::inst_ready(con)) {
		return nb::object();
	}
	nb::object session;
	guard_ordinary([&] { session = statement_connection(proxy_of(con)); }, [](nb::python_error &) {});
	return session;
}

// The statement lock of a proxy or of a raw connection a proxy wraps, shared with its state.
std::shared_ptr<ReentrantLock> find_statement_lock(nb::handle con) {
	std::shared_ptr<ConnectionState> state = find_connection_state(con);
	return state ? std::shared_ptr<ReentrantLock>(state, &state->lock) : nullptr;
}

} // namespace

ConnectionProxy &proxy_ref(nb::handle proxy) {
	PyTypeObject *type = Py_TYPE(proxy.ptr());
	if (proxy_type && (type == proxy_type || PyType_IsSubtype(type, proxy_type)) && nb::inst_ready(proxy)) {
		return *nb::inst_ptr<ConnectionProxy>(proxy);
	}
	return nb::cast<ConnectionProxy &>(proxy);
}

ConnectionProxy::~ConnectionProxy() {
	if (state) {
		auto &all = state->proxies;
		all.erase(std::remove(all.begin(), all.end(), this), all.end());
	}
}

nb::object proxy_aux_connection(nb::handle proxy) {
	return aux_con(proxy);
}

nb::object proxy_table_columns(nb::handle proxy, nb::handle table) {
	nb::object model = proxy_of(proxy).model;
	if (model.is_none()) {
		return nb::none();
	}
	return replacement(Replacement::get_columns)(model, table);
}

void flush_proxy_registrations(nb::handle proxy) {
	flush_registrations(proxy);
}

std::shared_ptr<Session> session_of(ConnectionProxy &proxy) {
	return proxy.own ? proxy.own : thread_session(proxy.state);
}

nb::object statement_connection(ConnectionProxy &proxy) {
	return proxy.wraps_proxy ? proxy.con : session_of(proxy)->con;
}

nb::object direct_read_connection(nb::handle con) {
	if (!nb::isinstance<ConnectionProxy>(con) || !nb::inst_ready(con)) {
		return {};
	}
	ConnectionProxy &proxy = proxy_of(con);
	refresh_class_hooks(con, proxy);
	OwnNames own = own_names(con);
	if (proxy.class_hooks != 0 || own.hooks != 0 || own.suppress_flush || own.internal_clear ||
	    another_session_in_transaction(proxy) || proxy.wraps_proxy) {
		return {};
	}
	nb::handle model = proxy.model;
	if (!model.is_none() &&
	    (proxy_model::settle_due(model, proxy.library_model) || proxy_model::has_pending_registrations(model))) {
		return {};
	}
	catch_up(*proxy.state, *session_of(proxy));
	return statement_connection(proxy);
}

void forget_proxy_caches(nb::handle proxy) {
	swallow([&] {
		invalidate_column_cache(proxy);
		invalidate_view_memo(proxy);
	});
}

void bind_connection_proxy(nb::module_ &) {
	nb::module_ m = submodule(kProxyModule);
	bind_reentrant_lock(m);
	bind_sessions(m);
	set_statement_lock_finder(&find_statement_lock, static_cast<void (*)(nb::handle)>(&refuse_beside_open_transaction));
	set_statement_session_finder(&find_statement_session);
	nb::class_<ConnectionProxy> cls(m, "ConnectionProxy", nb::dynamic_attr(), nb::is_weak_referenceable(),
	                                nb::type_slots(gc_slots<ConnectionProxy>()));
	proxy_type = reinterpret_cast<PyTypeObject *>(cls.ptr());
	cls.attr("_SQL_PASSTHROUGHS") = frozen(kSqlPassthroughs);
	cls.attr("_WRITE_CAPABLE_PASSTHROUGHS") = frozen(kWriteCapable);
	cls.def(
	       "__init__",
	       [](ConnectionProxy *p, nb::object con, nb::object model) {
		       bool library = !model.is_none() && proxy_model::is_library_model(model);
		       std::shared_ptr<ConnectionState> state = connection_state_for(con);
		       std::shared_ptr<Session> own;
		       bool wraps = nb::isinstance<ConnectionProxy>(con) && nb::inst_ready(con);
		       if (wraps) {
			       own = nb::cast<ConnectionProxy &>(con).own;
		       }
		       new (p) ConnectionProxy{std::move(con), std::move(model), state, std::move(own), {}, library, wraps};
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
		        track_column_schema(self, sql_scan::statement_effects(StatementChars(query).view()).columns);
	        },
	        "query_str"_a)
	    .def("_invalidate_column_cache", &invalidate_column_cache)
	    .def("_invalidate_fivm_view_memo", &invalidate_view_memo)
	    .def("_flush_pending_registrations", &flush_registrations)
	    .def("_fivm_table_columns", &proxy_table_columns, "table_name"_a.none())
	    .def("_aux_con", &aux_con)
	    .def("_wrap_write_capable", &wrap_write_capable, "name"_a, "attr"_a)
	    .def("_wrapped_locked", &wrapped_locked, "name"_a, "attr"_a, "args"_a, "kwargs"_a)
	    .def("_wrap_rollback", &wrap_rollback, "attr"_a)
	    .def("_after_external_write", &after_external_write, "stmt"_a, "args"_a)
	    .def("__getattr__", &forward, "name"_a);
	for (PyMethodDef &def : kStatementMethods) {
		nb::object method = nb::steal(PyDescr_NewMethod(reinterpret_cast<PyTypeObject *>(cls.ptr()), &def));
		if (!method.is_valid()) {
			throw nb::python_error();
		}
		cls.attr(def.ml_name) = method;
	}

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
	refuse_uninitialised(cls);
	for (int h = 0; h < kHookCount; ++h) {
		builtin_hooks[h] = nb::object(cls.attr(kHookNames[h].text())).release().ptr();
	}
}

} // namespace kelvo
