#pragma once
// The model's entries into the subsystems that do the work: each passes its arguments on
// unchanged and hands back the callee's result.
//
// Replacement points
//   kelvo_duckdb.query.Query, kelvo_duckdb.procedural.ProcedureContext,
//   kelvo_duckdb.semantic_helpers.union / intersect / except_
//     the query, procedure and public-surface modules are imported by the methods at call time,
//     never by importing the model. (`path` and `rpq` call the path area through its headers.)
//   kelvo_duckdb.model_rules.define / define_facts / flush_pending_rules,
//   kelvo_duckdb.model_requirements.require / check_requirements / build_violation_sql /
//   build_identity_constraint_gql
//     built by the rules subsystem, later; looked up at each call.
#include "kelvo/common/core/python.hpp"

namespace kelvo {

// Adds where, select, union, intersect, except_, path, rpq, procedure, define, define_facts,
// require, flush_pending_rules, flush_and_evaluate, check_requirements and the two builders.
void add_model_forwarders(nb::handle cls);

} // namespace kelvo
