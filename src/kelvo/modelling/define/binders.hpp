#pragma once
// The binders of the define area, called by bind_define in this order.
//
// Replacement points (looked up at each call: tests stand in for the rule class)
//   kelvo_duckdb.compiler.datalog_compiler.DatalogRule
//     the rule that define_facts makes of each fact
//   kelvo_duckdb.model_rules.define / define_facts / flush_pending_rules
//     the Model's methods of those names, which bind_model_rules adds to the class, call them as
//     the module holds them at the time: tests replace them there.
//   kelvo_duckdb.query_define.run_raw_define
//     the query's `_run_raw_define`, which bind_query_define adds to Query, calls it likewise.
#include "kelvo/common/core/python.hpp"

namespace kelvo {

void bind_concept_insertions(nb::module_ &root);
void bind_loader_entity(nb::module_ &root);
void bind_loader_property(nb::module_ &root);
void bind_loader_relation(nb::module_ &root);
void bind_loader(nb::module_ &root);
void bind_model_rules(nb::module_ &root);
void bind_query_define_entity(nb::module_ &root);
void bind_query_define_property(nb::module_ &root);
void bind_query_define_relationship(nb::module_ &root);
void bind_query_define_guardrail(nb::module_ &root);
void bind_query_define(nb::module_ &root);

} // namespace kelvo
