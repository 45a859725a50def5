#pragma once
// The binders of the run area, called by bind_run in this order.
#include "kelvo/common/core/python.hpp"

namespace kelvo {

void bind_postprocess(nb::module_ &root);  // kelvo_duckdb.query_postprocess
void bind_query_run(nb::module_ &root);    // the running half of kelvo_duckdb.query
void bind_union_run(nb::module_ &root);    // kelvo_duckdb.union_query
void bind_requirements(nb::module_ &root); // kelvo_duckdb.model_requirements.require

} // namespace kelvo
