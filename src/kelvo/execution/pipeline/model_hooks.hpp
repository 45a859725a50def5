#pragma once
// What the settling before a read asks of the areas above it: the requirement check is the run
// area's, the rules and their settling the model area's, so the pipeline includes neither. Each
// installs its own entries from its binder, once, before any query can run.
#include "kelvo/common/core/installed_hooks.hpp"
#include "kelvo/common/core/python.hpp"

namespace kelvo {

struct ModelHooks {
	static constexpr const char *unbound = "the model area is not bound: a query cannot run";

	// The model area's (modelling/model/rule_settling.cpp):
	// Whether the model has requirements to check or rules to settle before a query reads: false
	// only for the library's own Model with none of either.
	bool (*has_read_work)(nb::handle model) = nullptr;
	// The Datalog evaluation for one query; its failures propagate.
	void (*evaluate_rules)(nb::handle model, nb::handle query) = nullptr;
	// Brings the model's derived data up to date, raising on the first failure: the model's own
	// `flush_and_evaluate`, which callers and tests replace on the instance.
	void (*settle_rules)(nb::handle model) = nullptr;

	// The run area's (execution/run/requirements.cpp): every requirement checked against the data now, rules
	// settled first: the model's own `check_requirements`, which a subclass or a test replaces.
	void (*check_requirements)(nb::handle model) = nullptr;
};

// The hooks the areas above installed; RuntimeError before.
inline const ModelHooks &model_hooks() {
	return installed_hooks<ModelHooks>();
}

// Installs one area's entries beside those another area installed, in either order of binding.
inline void install_model_hooks(void (*fill)(ModelHooks &)) {
	static ModelHooks hooks;
	fill(hooks);
	install_hooks(hooks);
}

} // namespace kelvo
