#pragma once
// kelvo_duckdb.model_requirements.RuleResult: the outcome of one rule settled in a diagnostic mode
// ("collect" or "skip"), made by the body-less rules' flush and by the incremental Datalog
// evaluation, and collected by settling. Rules have no stable name: the rule object itself is
// the identifier, and collectors key results by its identity.
#include "kelvo/common/core/python.hpp"

#include <string>

namespace kelvo {

// A new RuleResult; `error` is the exception object itself (None when the rule succeeded).
nb::object new_rule_result(nb::handle rule, const std::string &description, bool ok, nb::handle error);

// The rule a result is the outcome of.
nb::object result_rule(nb::handle result);

} // namespace kelvo
