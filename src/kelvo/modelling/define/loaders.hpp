#pragma once
// The loaders of one load, as the dispatch calls them (model, fact, concept_df, concept_literal_rows).
#include "kelvo/common/core/python.hpp"

#include <string>
#include <vector>

namespace kelvo {

void execute_concept_insertions(nb::handle model, nb::handle concept_df, nb::handle concept_literal_rows);

// One cell of a row template that reads a relation: the column it writes and the SQL of its value.
struct RowCell {
	std::string name;    // the target column, as the row names it
	std::string expr;    // its SQL, over the source
	std::string shown;   // the column of the source, or the member, for messages
	std::string column;  // the column of the source a direct cell reads
	std::string from;    // the type of `expr` where known
	bool direct = false; // a column of the source
	nb::object lookup;   // the look-up of the cell, or invalid
	nb::object value;    // the plain value a literal cell was rendered from, when known
};
// The rows of one row template read from `source` (`label` names it in refusals; `frame` is the frame
// it scans, or invalid for a table): judged over the whole source, then written into the concept's
// table, a stored identity taking the members the template names.
void write_template_rows(nb::handle model, nb::handle concept_obj, const std::string &source, const std::string &label,
                         nb::handle frame, std::vector<RowCell> cells);
// "(SELECT <pk> FROM <target> WHERE ...)" of a look-up; with `source`, a field that is a column of
// the source reads that column of the current source row.
std::string lookup_subselect(nb::handle model, nb::handle lookup, const std::string *source);
// "(SELECT count(*) FROM <target> WHERE ...)": how many rows a literal look-up names.
std::string lookup_count(nb::handle model, nb::handle lookup);

void load_entity_creation(nb::handle model, nb::handle rule, nb::handle concept_df, nb::handle concept_literal_rows);
void load_property_definition(nb::handle model, nb::handle rule, nb::handle concept_df, nb::handle rows);
void load_property_reference_call(nb::handle model, nb::handle rule, nb::handle concept_df, nb::handle rows);
void load_relationship_fact(nb::handle model, nb::handle rule, nb::handle concept_df, nb::handle rows);

// The identity value of a pending entity given as the value of a link `member` of a creation of
// `concept_obj`; ValueError when it has none.
nb::object created_identity(nb::handle concept_obj, nb::handle member, nb::handle value);
// The facts with the entities they create inside their fields (a new entity given as a link's
// value) put before them: those are facts of the load too.
nb::list with_nested_creations(nb::handle facts);

// Raises the ValueError for an expression node given as a creation field.
void refuse_unevaluatable_field(nb::handle value, const std::string &concept_name, const std::string &field_name);

// Before the load's transaction begins: refuses the values no column can hold, and declares the
// undeclared fields of every entity creation among the facts.
void check_and_declare(nb::handle model, nb::handle facts);

nb::object load_facts(nb::handle model, nb::handle rules);

} // namespace kelvo
