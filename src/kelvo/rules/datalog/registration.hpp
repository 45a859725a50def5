#pragma once
// The registration of a model's rules with the engine, at every full catalog rebuild.
#include "kelvo/common/core/python.hpp"

#include <optional>
#include <string>

namespace kelvo {

// The set of relations the incremental views maintain this pass (view_bridge_hooks.hpp).
nb::object fivm_eligible_relations(nb::handle model);

// One registration statement per rule of the model that the incremental views do not maintain; a
// rule the engine refuses is reported on standard output and skipped.
void sync_datalog_rules(nb::handle model);

// The database's columns as rule bodies bind against them: each table's and view's columns by
// name, type and place, the engine's own work tables left out. One read, one text.
std::string database_columns(nb::handle model);

// Whether a rebuild now would leave the engine as it is: the model's catalog current at the epoch
// of its last clean rebuild, nothing the rebuild re-runs or asks again, the database's `columns`
// those the rules last registered against (a column dropped or renamed behind the library's back
// is found by the rebuild's probe), and the engine holding exactly the model's rules, in order,
// with the texts they have now. Reads one listing.
bool engine_holds_model_rules(nb::handle model, nb::handle bridged, const std::string &columns);

// Records the `columns` the model's rules were just registered against, or none after a rewritten
// program's registration.
void record_rule_columns(nb::handle model, std::optional<std::string> columns);

// Raises a ValueError naming the rule and what the engine misses when the rule cannot be
// registered against the model's catalog. Called before a rule joins the model, so that a refused
// rule is never kept.
void refuse_unregistrable_rule(nb::handle model, nb::handle rule);

// While one is alive on this thread, a rule the engine refuses raises out of sync_datalog_rules,
// and so out of the rebuild, before anything is evaluated: the evaluation of one group at a time
// reports it as its group's failure instead of evaluating the group without it.
class StrictRegistration {
public:
	StrictRegistration();
	~StrictRegistration();
	StrictRegistration(const StrictRegistration &) = delete;
	StrictRegistration &operator=(const StrictRegistration &) = delete;

private:
	bool was_;
};

} // namespace kelvo
