#pragma once
#include "kelvo/common/core/python.hpp"

namespace kelvo {

// kelvo_duckdb.compiler.plan_cache, .utils, .vesk_join_optimizer and the node-text serializer's
// three modules. Needs the aggregate and window node classes bound before it: compiler.utils holds
// them in _AGGREGATE_OR_WINDOW_CLASSES. Everything else they call is reached when they run. Installs
// the path area's compiler hook (language/paths/compiler_hooks.hpp).
void bind_compiler(nb::module_ &root);

} // namespace kelvo
