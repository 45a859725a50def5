#pragma once
// What the statement path asks of the incremental views built above it: which rows a write moved,
// their propagation to the views over the written table, the reads of a table before and after a
// write whose rows nothing else tells, and what a transaction's end does to the propagations it
// held. The incremental views' binder installs this once, with the proxy's helper methods of the
// upkeep (`_fivm_propagate_boolean`, `_fivm_views_for`, ...), before any Python code can issue a
// statement. The arguments are those of the proxy's hook methods (connection_proxy.hpp).
#include "kelvo/common/core/installed_hooks.hpp"
#include "kelvo/common/core/python.hpp"
#include "kelvo/database/proxy/connection_state.hpp"
#include "kelvo/database/proxy/instance_entries.hpp"
#include "kelvo/database/proxy/sql_scan.hpp"

#include <optional>
#include <string_view>

namespace kelvo {

struct ViewUpkeepHooks {
	static constexpr const char *unbound = "the incremental views are not bound: the proxy cannot keep them";

	// Whether any of the rest can apply to the statement's text: the statement path asks first.
	bool (*upkeep_may_apply)(nb::handle proxy, sql_scan::TextView text, const sql_scan::TextFacts &facts) = nullptr;
	// The same of one INSERT, UPDATE or DELETE with no comment, of ASCII text.
	bool (*write_may_reach_views)(nb::handle proxy, std::string_view ascii, const sql_scan::TextFacts &facts) = nullptr;
	// Where the library's Model keeps the tables the weighted bridge seeds from, by table name: in
	// its instance dictionary under these names. With neither holding a table and no view reading
	// one, no write reaches a view, and the statement path asks nothing more.
	const EntryKey *bridge_table_maps[2] = {};
	nb::object (*returning_target)(nb::handle proxy, nb::handle query) = nullptr;
	bool (*any_statement_is_intercepted)(nb::handle proxy, nb::handle parts) = nullptr;
	nb::object (*rows_matching_update)(nb::handle proxy, nb::handle stmt, nb::handle table, nb::handle args,
	                                   nb::handle schema, nb::handle alias) = nullptr;
	void (*propagate_rows)(nb::handle proxy, nb::handle table, nb::handle multiplicity, nb::handle rows,
	                       nb::handle views) = nullptr;
	bool (*has_weighted_views)(nb::handle proxy, nb::handle table) = nullptr;
	void (*propagate_weighted_rows)(nb::handle proxy, nb::handle table, int multiplicity, nb::handle old_rows,
	                                nb::handle rows) = nullptr;
	bool (*has_reseed_entries)(nb::handle proxy, nb::handle table) = nullptr;
	void (*reseed_rows)(nb::handle proxy, nb::handle table, nb::handle rows) = nullptr;
	bool (*intercept)(nb::handle proxy, nb::handle query, nb::handle params) = nullptr;
	bool (*weighted_intercept)(nb::handle proxy, nb::handle query, nb::handle params) = nullptr;
	void (*base_rule_reseed_intercept)(nb::handle proxy, nb::handle query, nb::handle params) = nullptr;
	void (*warn_view_over_populated_tables)(nb::handle proxy, nb::handle query) = nullptr;
	void (*warn_write_not_intercepted)(nb::handle proxy, nb::handle query, nb::handle intercepted) = nullptr;
	std::optional<HeldSnapshot> (*snapshot_before)(nb::handle proxy, nb::handle query, bool update_unread) = nullptr;
	void (*snapshot_after)(nb::handle proxy, HeldSnapshot &&snapshot) = nullptr;
	void (*settle_snapshots)(Session &session) = nullptr;
	void (*transaction_ended)(Session &session, bool committed) = nullptr;
};

// The hooks the incremental views' binder installed; RuntimeError before.
inline const ViewUpkeepHooks &view_upkeep() {
	return installed_hooks<ViewUpkeepHooks>();
}

} // namespace kelvo
