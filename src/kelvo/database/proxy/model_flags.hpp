#pragma once
// What the statement path reads and writes of its model, in one place: the library's Model through
// its typed state, any other model (a subclass, a stand-in) through its attributes.
//
// Replacement points:
//   the model's `flush_and_evaluate`: looked up on the model and called before a statement. For
//   the library's own Model, which keeps its rule state where these functions read it, only
//   while `has_rule_work` holds (a replacement, on the instance or the class, included); for any
//   other model (a subclass, a stand-in) before every statement.
#include "kelvo/common/core/python.hpp"

namespace kelvo::proxy_model {

// Whether `model` is the library's own Model, whose state these functions read directly.
bool is_library_model(nb::handle model);

// Whether the statement path calls the model's `flush_and_evaluate` now: not while it evaluates
// Datalog rules, and for the library's Model only when settling has something to do.
bool settle_due(nb::handle model, bool library);

// Rule work the library's settling would do: pending body-less rules, or Datalog rules over
// changed data; nothing while evaluation is deferred.
bool has_rule_work(nb::handle model);

bool evaluating_datalog(nb::handle model, bool library);
bool writing_solution(nb::handle model, bool library);
// A catalog batch is queued on the model (it may hold no rows; the flush drops it then).
bool has_pending_registrations(nb::handle model);
bool has_pending_registrations(nb::handle model, bool library);

// After a write: the model's data changed, and its derived relations are stale unless a rule
// evaluation or a solution write-back is what wrote.
void mark_written(nb::handle model, bool library);

} // namespace kelvo::proxy_model
