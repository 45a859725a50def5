#pragma once
#include "kelvo/common/core/python.hpp"

namespace kelvo {

// kelvo_duckdb.fivm and the incremental-view bridge of kelvo_duckdb.compiler.datalog_fivm_bridge.
// Needs the rule modules bound before it.
void bind_fivm(nb::module_ &root);

} // namespace kelvo
