#pragma once
// What the rule driver asks of the incremental views built above it: the relations they take over
// this pass, and their hand-over before the rules are registered and evaluated. The incremental
// views' binder installs this once, before any Python code can run; each hook calls the entry of
// the bridge's module as it stands then (rules/fivm/bridge.hpp), which a caller may replace.
#include "kelvo/common/core/installed_hooks.hpp"
#include "kelvo/common/core/python.hpp"

namespace kelvo {

struct ViewBridgeHooks {
	static constexpr const char *unbound = "the incremental views are not bound: the rules cannot hand them relations";

	// The set of relations the incremental views maintain this pass.
	nb::object (*eligible_relations)(nb::handle model) = nullptr;
	// Registers, seeds and copies back the views of those relations.
	void (*sync_bridge)(nb::handle model, nb::handle eligible) = nullptr;
};

inline const ViewBridgeHooks &view_bridge() {
	return installed_hooks<ViewBridgeHooks>();
}

} // namespace kelvo
