#pragma once
// kelvo_duckdb.compiler.datalog_fivm_bridge: the relations the engine's incremental views take
// over, their registration and seeding, and the copy-back of their rows in every evaluation pass.
// The rule driver reaches its two entries by module name (datalog/registration.hpp).
//
// Replacement points (looked up when called):
//   kelvo_duckdb.query.Query -- the query of a rule's body projected to its head's identities
//   kelvo_duckdb.compiler.datalog_semiring: TROPICAL, REAL (told apart by identity) and
//     _numeric_body_columns (the weight of a recursive rule)
