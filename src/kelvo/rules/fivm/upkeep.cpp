// The area's entry: the hooks the proxy calls (upkeep.hpp) installed, the proxy's helper methods
// of the upkeep bound, and the writes whose rows only the table tells (read before the write and
// after it), with what a transaction held for its commit.
#include "kelvo/rules/fivm/upkeep.hpp"
#include "kelvo/rules/fivm/binders.hpp"
#include "kelvo/rules/fivm/engine_calls.hpp"
#include "kelvo/rules/fivm/propagation_failures.hpp"
#include "kelvo/rules/fivm/text_rows.hpp"
#include "kelvo/rules/fivm/upkeep_reads.hpp"
#include "kelvo/rules/fivm/view_lookups.hpp"
#include "kelvo/rules/fivm/weighted_upkeep.hpp"
#include "kelvo/rules/fivm/write_target.hpp"

#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/statement_lock.hpp"
#include "kelvo/database/proxy/connection_proxy.hpp"
#include "kelvo/database/proxy/instance_entries.hpp"
#include "kelvo/database/proxy/model_flags.hpp"
#include "kelvo/database/proxy/statement_text.hpp"
#include "kelvo/database/proxy/view_upkeep_hooks.hpp"

#include <map>
#include <string>
#include <vector>

namespace kelvo::fivm_upkeep {

// -- writes read off their table ------------------------------------------------------------------

namespace {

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

// -- the proxy's helper methods ------------------------------------------------------------------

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