#pragma once
#include "kelvo/common/core/python.hpp"

namespace kelvo {

// kelvo_duckdb.model and the modules of its entries: model_helpers, model_sql, model_requirements
// (rule settling) and compiler.datalog_compiler's entries. Needs nothing bound before it: the
// classes the model calls (the proxy, concepts, relationships) are reached when a model is made.
void bind_model(nb::module_ &root);

} // namespace kelvo
