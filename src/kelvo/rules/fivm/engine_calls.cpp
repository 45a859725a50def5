#include "kelvo/rules/fivm/engine_calls.hpp"
#include "kelvo/rules/fivm/propagation_failures.hpp"
#include "kelvo/rules/fivm/upkeep.hpp"
#include "kelvo/rules/fivm/upkeep_reads.hpp"

#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/database/load/sql_text.hpp"
#include "kelvo/database/proxy/connection_proxy.hpp"
#include "kelvo/database/proxy/instance_entries.hpp"
#include "kelvo/database/proxy/statement_text.hpp"

#include <algorithm>

namespace kelvo::fivm_upkeep {

namespace {

constinit EntryKey kRegisteredTables("_fivm_registered_tables");

// A statement's rows in one call: the view, the table, the change and the rows, then the payload
// of every row (a Boolean view's true) or each row's own (a weighted view's weights).
constexpr const char *kBooleanRowsCall = "SELECT vesk_fivm_propagate_rows(?, ?, ?, CAST(? AS VARCHAR[][]), 'true')";
constexpr const char *kWeightedRowsCall =
    "SELECT vesk_fivm_propagate_rows(?, ?, ?, CAST(? AS VARCHAR[][]), CAST(? AS VARCHAR[]))";
// Rows per call: the engine journals a call's work to undo it on a refusal, so a call is bounded.
constexpr size_t kRowsPerCall = 1024;

} // namespace

namespace {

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

} // namespace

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
void call_engine(nb::handle proxy, const char *sql, nb::handle params, nb::handle view, nb::handle table, bool record,
                 bool batch) {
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
                      const std::vector<nb::object> &payloads, bool record, bool now) {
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

} // namespace kelvo::fivm_upkeep
