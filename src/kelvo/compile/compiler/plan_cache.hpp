#pragma once
// kelvo_duckdb.compiler.plan_cache: the per-model cache of compiled plans.
#include "kelvo/common/core/python.hpp"

namespace kelvo {

// An empty cache, of the type the module holds now.
nb::object new_plan_cache();

} // namespace kelvo
