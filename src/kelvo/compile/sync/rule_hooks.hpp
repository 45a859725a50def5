#pragma once
// What the catalog rebuild asks of the rule area built above it: a model's rules registered with
// the engine after its concepts. The datalog area's binder installs this once, before any model
// can rebuild.
#include "kelvo/common/core/installed_hooks.hpp"
#include "kelvo/common/core/python.hpp"

namespace kelvo {

struct RuleSyncHooks {
	static constexpr const char *unbound = "the datalog area is not bound: the catalog rebuild cannot register rules";

	// Every rule of the model sent to the engine as its rule text.
	void (*sync_datalog_rules)(nb::handle model) = nullptr;
};

// The hooks the datalog area's binder installed; RuntimeError before.
inline const RuleSyncHooks &rule_sync_hooks() {
	return installed_hooks<RuleSyncHooks>();
}

} // namespace kelvo
