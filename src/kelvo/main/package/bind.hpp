#pragma once
#include "kelvo/common/core/python.hpp"

namespace kelvo {

// kelvo_duckdb._entry: the package's own functions; kelvo_duckdb.nlq._native: the sandbox's
// thread stop and memory reading. Calls into the types and query areas only when called, so it
// needs nothing bound before it.
void bind_package(nb::module_ &root);

} // namespace kelvo
