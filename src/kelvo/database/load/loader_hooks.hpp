#pragma once
// What the loaders' helpers ask of the define area built above it: the four loaders their
// forwarders of the same names call. The define area's binder installs this once, before any
// fact can be loaded.
#include "kelvo/common/core/installed_hooks.hpp"
#include "kelvo/common/core/python.hpp"

namespace kelvo {

struct LoaderHooks {
	static constexpr const char *unbound = "the define area is not bound: no fact can be loaded";

	using Loader = void (*)(nb::handle model, nb::handle rule, nb::handle concept_df, nb::handle concept_literal_rows);
	Loader load_entity_creation = nullptr;
	Loader load_property_definition = nullptr;
	Loader load_relationship_fact = nullptr;
	Loader load_property_reference_call = nullptr;
};

// The hooks the define area's binder installed; RuntimeError before.
inline const LoaderHooks &loader_hooks() {
	return installed_hooks<LoaderHooks>();
}

} // namespace kelvo
