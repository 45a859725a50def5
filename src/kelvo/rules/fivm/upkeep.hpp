#pragma once
// The proxy's upkeep of the engine's incremental views: which rows a write moved (DuckDB's
// RETURNING rows, or the statement text as the fallback), their propagation to the views over the
// written table, the look-ups and memos behind it, and the records and warnings of what it could
// not keep in step. The statement path reaches these through the hooks this area installs
// (database/proxy/view_upkeep_hooks.hpp), and its hook methods (database/proxy/connection_proxy.hpp) through those.
//
// Views are not transactional: what a write inside the caller's open transaction would propagate
// is held and sent when the transaction commits, dropped when it rolls back.
#include "kelvo/common/core/python.hpp"
#include "kelvo/database/proxy/connection_proxy.hpp"
#include "kelvo/database/proxy/connection_state.hpp"
#include "kelvo/database/proxy/sql_scan.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelvo::fivm_upkeep {

// A table's columns (name, type) in order, read on `con` from the catalog's listing, which gives
// none for a table that is not there; and their text as the engine's table registration takes it.
std::vector<std::pair<std::string, std::string>> table_layout(nb::handle con, const std::string &table);
std::string layout_text(const std::vector<std::pair<std::string, std::string>> &layout);

// Whether any upkeep of the views can apply to the statement: false when it mentions none of the
// engine's functions and cannot write an existing table's rows (its first keyword tells), or when
// none of the words its text could name a table with names one that a view reads or the weighted
// bridge seeds from. The tables the views read are listed by the engine once per connection, and
// again after views may have changed (connection_state.hpp).
bool upkeep_may_apply(nb::handle proxy, sql_scan::TextView text, const sql_scan::TextFacts &facts);
// The same for one INSERT, UPDATE or DELETE with no comment, of ASCII text, read where Python keeps it.
bool write_may_reach_views(nb::handle proxy, std::string_view ascii, const sql_scan::TextFacts &facts);

// The write target (table, 1 / -1 / 0, Boolean views, schema, alias) of a plain INSERT, DELETE
// or UPDATE, or None.
nb::object returning_target(nb::handle proxy, nb::handle query);
bool any_statement_is_intercepted(nb::handle proxy, nb::handle parts);
// The rows an UPDATE is about to change, or None when they cannot be told.
nb::object rows_matching_update(nb::handle proxy, nb::handle stmt, nb::handle table, nb::handle args, nb::handle schema,
                                nb::handle alias);
// The returned rows of a write to each Boolean view over the table.
void propagate_rows(nb::handle proxy, nb::handle table, nb::handle multiplicity, nb::handle rows, nb::handle views);
// Whether the weighted bridge left views stepping along `table`.
bool has_weighted_views(nb::handle proxy, nb::handle table);
// The returned rows of a write to the weighted views over its table, each with its weight: for an
// UPDATE (`old_rows` valid) the old rows are retracted first, unless only their weight changed.
void propagate_weighted_rows(nb::handle proxy, nb::handle table, int multiplicity, nb::handle old_rows,
                             nb::handle rows);

// Whether the weighted bridge seeds views from rows inserted into `table`, and the seeding of the
// rows an INSERT returned.
bool has_reseed_entries(nb::handle proxy, nb::handle table);
void reseed_rows(nb::handle proxy, nb::handle table, nb::handle rows);

// The text fallbacks: true when the statement's rows were read off its text and propagated.
bool intercept(nb::handle proxy, nb::handle query, nb::handle params);
bool weighted_intercept(nb::handle proxy, nb::handle query, nb::handle params);
void base_rule_reseed_intercept(nb::handle proxy, nb::handle query, nb::handle params);

void warn_view_over_populated_tables(nb::handle proxy, nb::handle query);
void warn_write_not_intercepted(nb::handle proxy, nb::handle query, nb::handle intercepted);

// A write to a table with views whose rows neither DuckDB's report nor the text tell: TRUNCATE,
// COPY ... FROM, a table dropped or made again, an upsert that replaces rows, the caller's own
// RETURNING, an UPDATE whose old rows cannot be read first (`update_unread`). The table's rows are
// read before it runs and again after, and the difference reaches the views. Nothing for any
// other statement, or when the model keeps no view over the table.
std::optional<HeldSnapshot> snapshot_before(nb::handle proxy, nb::handle query, bool update_unread);
// After the write succeeded: the rows are read again now, on the proxy's follow-up cursor, which
// sees the committed write; inside the caller's transaction at the session's next statement.
void snapshot_after(nb::handle proxy, HeldSnapshot &&snapshot);
// Before a statement of the session: the reads held for it.
void settle_snapshots(Session &session);

// Called when a session's transaction ends: its held propagations are sent or dropped.
void transaction_ended(Session &session, bool committed);

} // namespace kelvo::fivm_upkeep
