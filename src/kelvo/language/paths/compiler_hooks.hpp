#pragma once
// What the path area asks of the compiler built above it: a path query's start filter is checked
// with the compiler's own variable walk. The compiler's binder installs it once, before any Python
// code can build a path query.
#include "kelvo/common/core/installed_hooks.hpp"
#include "kelvo/common/core/python.hpp"

namespace kelvo {

struct CompilerHooks {
	static constexpr const char *unbound = "the compiler is not bound: path queries cannot check their start";

	// Adds each query variable `expr` reaches to `into` (anything with `add`).
	void (*extract_variables)(nb::handle expr, nb::handle into) = nullptr;
};

// The hooks the compiler's binder installed; RuntimeError before.
inline const CompilerHooks &compiler_hooks() {
	return installed_hooks<CompilerHooks>();
}

} // namespace kelvo
