// The warnings and records of views a write left out of step: a write whose rows could not be
// told, a view of a semiring a plain write carries no payload for, and a view created over tables
// that already hold rows.
#include "kelvo/rules/fivm/propagation_failures.hpp"
#include "kelvo/rules/fivm/upkeep.hpp"
#include "kelvo/rules/fivm/upkeep_reads.hpp"
#include "kelvo/rules/fivm/view_lookups.hpp"

#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/database/proxy/connection_proxy.hpp"
#include "kelvo/database/proxy/instance_entries.hpp"
#include "kelvo/database/proxy/statement_text.hpp"
#include "kelvo/database/proxy/write_shapes.hpp"

#include <algorithm>
#include <set>

namespace kelvo::fivm_upkeep {

namespace {

constexpr const char *kReasonUnread =
    "vesk could not determine which rows this statement wrote, so the view was left unchanged. Shapes this affects "
    "include INSERT ... ON CONFLICT DO UPDATE, INSERT OR REPLACE, UPDATE ... FROM, and several statements passed to "
    "one execute() together with parameters. Write them as separate plain INSERT/UPDATE/DELETE statements, or "
    "re-seed the view with kelvo_duckdb.fivm.fivm_bulk_load";
// Recorded whether or not the statement's rows were read, since knowing the rows does not supply
// the payload such a view needs.
constexpr const char *kReasonPayload =
    "this view uses a non-Boolean semiring, and a plain INSERT/UPDATE/DELETE carries no payload for one -- no count, "
    "weight or lineage -- so vesk cannot maintain it automatically and left it unchanged. Call vesk_fivm_propagate "
    "with the payload value, or re-seed the view with kelvo_duckdb.fivm.fivm_bulk_load(con, view, table, "
    "payload_column=...)";

} // namespace

// Finds the tables the statement wrote, looks up the views over each, and records a reason per
// view left behind: kReasonUnread for views that could have followed the rows had they been read,
// kReasonPayload for the rest. A statement that is no write, or whose whole-table target cannot be
// matched, records nothing.
void warn_write_not_intercepted(nb::handle proxy, nb::handle written, nb::handle intercepted) {
	if (!keeps_views(proxy)) {
		return;
	}
	nb::object query = without_comments(written);
	// Only the kind of statement is judged on the text after its leading CTEs; the target search
	// below scans the query with them still in place.
	sql_scan::Text text = sql_scan::strip_leading_ctes(scan_text(query));
	std::vector<std::string> seen;
	std::vector<nb::object> targets;
	if (!sql_scan::is_write_statement(text)) {
		// A write of the whole table (TRUNCATE, COPY ... FROM, DROP, CREATE OR REPLACE) has one target.
		if (!sql_scan::writes_whole_table(text)) {
			return;
		}
		auto whole = sql_scan::match_whole_table_write(text);
		if (!whole) {
			return;
		}
		targets.push_back(py_text(whole->table));
	} else {
		for (const auto &table : sql_scan::write_targets_outside_literals(scan_text(query))) {
			nb::str t = py_text(table);
			std::string name = text_of(t);
			// Several statements may write one table; keeping the first mention avoids recording
			// the same views twice. The comparison is by exact spelling.
			if (std::find(seen.begin(), seen.end(), name) == seen.end()) {
				seen.push_back(name);
				targets.push_back(t);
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
		// Without both lists the views cannot be sorted into the two reasons, so this table is
		// passed over and the loop goes on to the next.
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
		// With Boolean view a, bridge view b and a further view c over the table, an unread write
		// records kReasonUnread for a and b, and kReasonPayload for c. When the rows were read,
		// only c is recorded.
		if (!was_intercepted) {
			for (nb::handle view : unread) {
				record_reason(proxy, view, table, kReasonUnread);
			}
		}
		for (nb::handle view : boolean) {
			kept.insert(text_of(lower(view)));
		}
		for (nb::handle view : all) {
			// Names in kept are lower-cased, so the look-up must lower-case too; otherwise a view
			// spelled differently in the two lists would get the payload reason by mistake.
			if (!kept.count(text_of(lower(view)))) {
				record_reason(proxy, view, table, kReasonPayload);
			}
		}
	}
}

// Takes the view names out of the statement, asks the engine which tables of the current schema
// feed one of them, counts the rows of those tables, and gives a single warning naming every table
// found to hold rows.
void warn_view_over_populated_tables(nb::handle proxy, nb::handle written) {
	if (!keeps_views(proxy)) {
		return;
	}
	nb::object query = without_comments(written);
	sql_scan::Text text = scan_text(query);
	if (!sql_scan::mentions_view_creation(text)) {
		return;
	}
	std::set<std::string> created;
	for (const auto &name : sql_scan::created_view_names(text)) {
		// Lower-cased names in a set: the comparisons with table and view names below ignore case,
		// and a name repeated in the text counts once.
		created.insert(text_of(lower(py_text(name))));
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
		// A listed relation bearing a created view's own name is the view itself, not one of its
		// base tables.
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
			    // NULL from the engine means no views over this table; returning leaves covered
			    // false, so its rows are not counted.
			    if (views.is_none()) {
				    return;
			    }
			    for (nb::handle v : views) {
				    covered = covered || created.count(text_of(lower(v))) > 0;
			    }
		    },
		    [&](nb::python_error &) { failed = true; });
		// Testing covered before the count spares a full count of tables that feed none of the new
		// views.
		if (failed || !covered) {
			continue;
		}
		// Quotes inside the name are doubled, so a"b becomes "a""b". The closing quote is added
		// where the count query is put together below.
		std::string quoted = "\"";
		for (char c : n) {
			quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
		}
		guard_ordinary(
		    [&] { count = nb::cast<long long>(rows_of(via, "SELECT count(*) FROM " + quoted + "\"")[0][0]); },
		    [&](nb::python_error &) { failed = true; });
		// A table whose count failed is left out of the warning, like an empty one, and the other
		// tables are still checked.
		if (!failed && count != 0) {
			populated.emplace_back(n, count);
		}
	}
	if (populated.empty()) {
		return;
	}
	// Pairs sort by table name, which keeps the message the same whatever order the catalog lists
	// the tables in.
	std::sort(populated.begin(), populated.end());
	nb::list names;
	for (const auto &c : created) {
		names.append(nb::str(c.c_str()));
	}
	names.sort();
	std::string listed;
	std::string suggestions;
	// The suggested calls use only the first view in sorted order. With views v1 and v2 over edges
	// (3 rows) and nodes (5 rows), listed is "edges (3 rows), nodes (5 rows)" and suggestions is
	// "fivm_bulk_load(con, 'v1', 'edges'); fivm_bulk_load(con, 'v1', 'nodes')".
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

} // namespace kelvo::fivm_upkeep
