#pragma once
// The binders of the datalog area, called by bind_datalog in this order.
#include "kelvo/common/core/python.hpp"

namespace kelvo {

void bind_semiring(nb::module_ &root);     // kelvo_duckdb.compiler.datalog_semiring
void bind_rule(nb::module_ &root);         // .datalog_rule
void bind_scc(nb::module_ &root);          // .datalog_scc
void bind_helpers(nb::module_ &root);      // .datalog_helpers
void bind_registration(nb::module_ &root); // .datalog_catalog_sync and the bridge's entries
void bind_magic(nb::module_ &root);        // .datalog_magic
void bind_rule_result(nb::module_ &root);  // kelvo_duckdb.model_requirements.RuleResult
void bind_driver(nb::module_ &root);       // .datalog_compiler, which takes names of all of them

} // namespace kelvo
