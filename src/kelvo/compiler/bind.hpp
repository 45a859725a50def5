#pragma once
#include "kelvo/core/python.hpp"

namespace kelvo {

// kelvo_duckdb.compiler.plan_cache, kelvo_duckdb.compiler.utils and
// kelvo_duckdb.compiler.vesk_join_optimizer. Needs nothing bound before it: what they call is
// reached when they run.
void bind_compiler(nb::module_ &root);

} // namespace kelvo
