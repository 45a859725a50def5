#pragma once
// The binders of the define area, called by bind_define in this order.
//
// Replacement points (looked up at each call: tests stand in for the rule class)
//   kelvo_duckdb.compiler.datalog_compiler.DatalogRule
//     the rule that define_facts makes of each fact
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
