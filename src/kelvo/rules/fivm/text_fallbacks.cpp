// The text fallbacks: a write's rows read off its text when DuckDB's RETURNING cannot tell them,
// for the Boolean views, the weighted bridge's views and the views it seeds.
#include "kelvo/rules/fivm/engine_calls.hpp"
#include "kelvo/rules/fivm/text_rows.hpp"
#include "kelvo/rules/fivm/upkeep.hpp"
#include "kelvo/rules/fivm/upkeep_reads.hpp"
#include "kelvo/rules/fivm/view_lookups.hpp"
#include "kelvo/rules/fivm/weighted_upkeep.hpp"

#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/database/proxy/connection_proxy.hpp"
#include "kelvo/database/proxy/instance_entries.hpp"
#include "kelvo/database/proxy/statement_text.hpp"
#include "kelvo/database/proxy/write_shapes.hpp"

#include <map>
#include <set>

namespace kelvo::fivm_upkeep {

// True means that no Boolean view reads the table or that the rows were read and handed on; false
// means that the text did not give them, or that the proxy keeps no views. A row the engine
// refuses is recorded by the call itself and does not make the result false. The shapes are tried
// in turn: INSERT with VALUES, INSERT from a SELECT, then DELETE or UPDATE.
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
	if (auto m = sql_scan::search_insert_select(scan_text(query))) {
		nb::object table = py_text(m->table);
		nb::object views = boolean_views_for(proxy, table);
		if (nb::len(views) == 0) {
			return true;
		}
		nb::object cols = fallback_columns(proxy, table);
		// An upsert that updates also removes old rows, and the SELECT gives only the new ones, so
		// there would be nothing to retract from.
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
			rows = rows_of(follow_up(proxy), py_text(m->query), params);
		} catch (nb::python_error &e) {
			if (!is_ordinary(e)) {
				throw;
			}
			return false;
		}
		// Names the column each SELECT position fills. For INSERT INTO t (b, a) on a table with
		// columns a, b, a result row (1, 2) is read as b = 1, a = 2 and sent as (2, 1).
		std::vector<std::string> order;
		if (m->columns) {
			std::set<std::string> names;
			for (const nb::object &piece : column_names(py_text(*m->columns))) {
				order.push_back(text_of(lower(piece)));
				names.insert(order.back());
			}
			// Both tests are needed: the list (a, b, a) has the right set of names for a table a,
			// b, but three entries instead of two.
			if (order.size() != nb::len(cols) || names != lowered(cols)) {
				return false;
			}
		} else {
			for (nb::handle c : cols) {
				order.push_back(text_of(lower(c)));
			}
		}
		// Must come before the rows are sent, since the engine learns the table's columns only
		// from this call.
		register_layout(proxy, table, cols);
		std::vector<nb::object> texts;
		bool whole = true;
		for (nb::handle r : rows) {
			// Guards the indexing below. Reading stops at a row that is too short; the rows
			// gathered so far are still sent, and the result is false.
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
	// Looked up before the refusal is acted on: a change that could not be read does not matter
	// when no Boolean view reads its table. The table is already known at that point, as
	// read_change sets it before it can refuse.
	nb::object views = boolean_views_for(proxy, change.table);
	if (nb::len(views) == 0) {
		return true;
	}
	if (read == Read::refused) {
		return false;
	}
	register_layout(proxy, change.table, fallback_columns(proxy, change.table));
	// An UPDATE arrives as two single-row changes, the old row with -1 and then the new one with
	// 1. A DELETE has only the first.
	if (!change.retract.is_none()) {
		propagate_boolean(proxy, change.table, nb::int_(-1), change.retract, views);
	}
	if (!change.add.is_none()) {
		propagate_boolean(proxy, change.table, nb::int_(1), change.add, views);
	}
	return true;
}

// Follows the same path as the Boolean fallback for the weighted views, with two differences: a
// table without entries gives false here, not true, and an INSERT from a SELECT is not read, so it
// gives false as well.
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
	// Refused and unrecognised texts are treated alike here, as neither leaves a row to send.
	if (read_change(proxy, query, params, change) != Read::read) {
		return false;
	}
	nb::object entries = meta_entries(proxy, "_fivm_weighted_bridge_meta", change.table);
	if (entries.is_none()) {
		return false;
	}
	// Cannot be None at this point: read_change gives Read::read only after it has found the
	// table's columns itself.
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

// Acts on an INSERT with VALUES only and reports nothing back; other statements return without
// effect. Unlike the two fallbacks above, it takes each row of a statement with several.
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
	// The table's columns are needed only to name the values when the statement has no column
	// list.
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
			// The column list need not cover the table: seed_entries receives just the columns
			// named. A row whose length differs from the list ends the work, and rows seeded
			// before it stay seeded.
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

} // namespace kelvo::fivm_upkeep
