#pragma once
// What the expression layer's refusals ask of the standard library built on it: whether a value
// is one of the classes std.aggregates holds now. language/std/ sits above this layer (its builders make
// nodes), so expr includes no std header. The std area's binder installs these once, before any
// Python code can build an expression.
#include "kelvo/common/core/installed_hooks.hpp"
#include "kelvo/common/core/python.hpp"

namespace kelvo {

struct AggregateClassHooks {
	static constexpr const char *unbound = "the std area is not bound: expressions cannot be checked";

	// An instance of the class kelvo_duckdb.std.aggregates holds now under that name (a test's
	// stand-in included); false while the module cannot be imported.
	bool (*is_per_builder)(nb::handle value) = nullptr;
	bool (*is_sort_key)(nb::handle value) = nullptr;
	bool (*is_top_expression)(nb::handle value) = nullptr;
};

// The hooks the std area's binder installed; RuntimeError before.
inline const AggregateClassHooks &aggregate_class_hooks() {
	return installed_hooks<AggregateClassHooks>();
}

} // namespace kelvo
