#pragma once
// What the settling before a read asks of the model area above it. The model's own classes and
// its rule settling live there, so the pipeline includes no model header: the model's binder
// installs these once, before any query can run.
#include "kelvo/common/core/installed_hooks.hpp"
#include "kelvo/common/core/python.hpp"

namespace kelvo {

struct ModelHooks {
	static constexpr const char *unbound = "the model area is not bound: a query cannot run";

	// Whether the model has requirements to check or rules to settle before a query reads: false
	// only for the library's own Model with none of either.
	bool (*has_read_work)(nb::handle model) = nullptr;
	// The Datalog evaluation for one query; its failures propagate.
	void (*evaluate_rules)(nb::handle model, nb::handle query) = nullptr;
};

// The hooks the model area's binder installed; RuntimeError before.
inline const ModelHooks &model_hooks() {
	return installed_hooks<ModelHooks>();
}

} // namespace kelvo
