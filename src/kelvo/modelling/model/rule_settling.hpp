#pragma once
// Rule settling: brings a model's derived data up to date before anything reads it, alternating
// Datalog evaluation and the body-less rules' flush until neither has work. A model stand-in only
// needs the flags and lists settling reads, and `flush_pending_rules`.
//
// Its binder adds `flush_and_evaluate` to the Model and installs the model area's entries of the
// hooks a query's read asks for (execution/pipeline/model_hooks.hpp): whether the model has requirements or
// rules at all, the rule evaluation for one query, and the settling of all rules.
//
// Replacement points
//   kelvo_duckdb.compiler.datalog_compiler.evaluate_datalog_rules,
//   kelvo_duckdb.compiler.datalog_compiler.evaluate_datalog_rules_incremental
//     settling and a query's rule evaluation call them as that module holds them at the time, so a
//     caller or a test may replace them.
#include "kelvo/common/core/python.hpp"

namespace kelvo {

// kelvo_duckdb.model_requirements.flush_and_evaluate: None for "raise", else the RuleResults.
nb::object flush_and_evaluate(nb::handle model, nb::handle on_error);

} // namespace kelvo
