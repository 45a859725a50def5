#pragma once
// The statement path (statement_path.cpp): `execute` and what the pass-through of the wrapped
// connection's own methods shares of it.
#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/hot_path.hpp"
#include "kelvo/common/core/python.hpp"
#include "kelvo/database/proxy/connection_state.hpp"
#include "kelvo/database/proxy/sql_scan.hpp"
#include "kelvo/database/proxy/stage_hooks.hpp"

#include <optional>
#include <vector>

namespace kelvo {

// For the statement path's upkeep around a statement (flushes, cache and flag upkeep): a failure
// there must never fail or replace the caller's own statement, and each upkeep step records what
// it must itself (the batch records refused registrations).
template <class Body>
void swallow(Body &&body) {
	guard_ordinary(body, [](nb::python_error &) {});
}

// Runs one statement (or a string of them) through the statement path. `args` is the tuple of
// positional parameters, `kwargs` a dictionary or null.
KELVO_HOT nb::object execute(nb::handle self, nb::handle query, nb::handle args, nb::handle kwargs);
// Binds `execute` and `execute_catalog_neutral` on the class `cls`, in the interpreter's fast
// calling convention.
void add_statement_methods(nb::handle cls);

// At a statement's start, under the lock (see statement_path.cpp).
void enter_statement(ConnectionProxy &proxy, std::optional<SessionInUse> &in_use);
// Tells the proxy's model that a statement wrote.
void mark_written(ConnectionProxy &proxy);
// Whether a write target (as the returning-target hook reads it) has views to keep.
bool has_views(nb::handle self, nb::handle target);
// The write target of a statement's text, None when it has none or the hook failed.
nb::object returning_target(const StageHooks &hooks, nb::handle text);
// Forgets the view memos of every proxy over the connection when the statement may have registered
// or dropped a view.
void forget_views_if_registered(nb::handle self, const OwnNames &own, sql_scan::TextView text,
                                const sql_scan::TextFacts &facts);
// Applies what statements that just succeeded did to table shapes. Only ADD COLUMN can be read
// off the text; any other change of one table drops its entry, anything unknown drops them all.
void track_column_schema(nb::handle self, const std::vector<sql_scan::ColumnEffect> &effects);
// A list or a tuple.
bool is_sequence(nb::handle h);

} // namespace kelvo
