#pragma once
// The loaders of one load, as the dispatch calls them (model, fact, concept_df, concept_literal_rows).
#include "kelvo/core/python.hpp"

#include <string>

namespace kelvo {

void execute_concept_insertions(nb::handle model, nb::handle concept_df, nb::handle concept_literal_rows);
// "(SELECT <pk> FROM <target> WHERE ...)" of a look-up; with `source`, a field that is a column of
// the source reads that column of the current source row.
std::string lookup_subselect(nb::handle lookup, const std::string *source);

void load_entity_creation(nb::handle model, nb::handle rule, nb::handle concept_df, nb::handle concept_literal_rows);
void load_property_definition(nb::handle model, nb::handle rule, nb::handle concept_df, nb::handle rows);
void load_property_reference_call(nb::handle model, nb::handle rule, nb::handle concept_df, nb::handle rows);
void load_relationship_fact(nb::handle model, nb::handle rule, nb::handle concept_df, nb::handle rows);

// Raises the ValueError for an expression node given as a creation field.
void refuse_unevaluatable_field(nb::handle value, const std::string &concept_name, const std::string &field_name);

// Declares the undeclared fields of every entity creation among the facts: declarations run
// before the load's transaction begins.
void declare_creation_fields(nb::handle model, nb::handle facts);

nb::object load_facts(nb::handle model, nb::handle rules);

} // namespace kelvo
