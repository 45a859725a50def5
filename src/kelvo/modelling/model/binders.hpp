#pragma once
// The binders of the model area, called by bind_model in this order.
#include "kelvo/common/core/python.hpp"

namespace kelvo {

void bind_enumerations(nb::module_ &root);     // kelvo_duckdb.model_helpers
void bind_raw_sql(nb::module_ &root);          // kelvo_duckdb.model_sql
void bind_model_class(nb::module_ &root);      // kelvo_duckdb.model
void bind_settling(nb::module_ &root);         // kelvo_duckdb.model_requirements, compiler.datalog_compiler
void bind_transaction_undo(nb::module_ &root); // the proxy's rollback hook
void bind_ranges(nb::module_ &root);           // kelvo_duckdb.model_data.range_

} // namespace kelvo
