#pragma once
// kelvo_duckdb.compiler.datalog_fivm_bridge: the relations the engine's incremental views take
// over, their registration and seeding, and the copy-back of their rows in every evaluation pass.
// The rule driver reaches its two entries through the hooks this area installs
// (rules/datalog/view_bridge_hooks.hpp).
//
// Replacement points (looked up when called):
//   kelvo_duckdb.compiler.datalog_fivm_bridge.get_fivm_eligible_relations / sync_fivm_bridge
//     the entries behind the rule driver's hooks, which tests replace on the module
//   kelvo_duckdb.query.Query -- the query of a rule's body projected to its head's identities
//   kelvo_duckdb.compiler.datalog_semiring: TROPICAL, REAL (told apart by identity) and
//     _numeric_body_columns (the weight of a recursive rule)
