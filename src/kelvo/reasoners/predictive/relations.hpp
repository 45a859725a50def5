#pragma once
// Reading a model's relations for any estimator: the frame of a relation, the concept behind an
// expression, a concept's variables, its table and its key column. Nothing here knows of graphs;
// the graph network's own reading (the edge query, node identities) is gnn/graph_data.hpp's.
#include "kelvo/common/core/python.hpp"

#include <initializer_list>
#include <optional>
#include <string>

namespace kelvo {
struct Concept;
}

namespace kelvo::predictive {

// The frame of a relation (a query, concept, concept reference, member or member reference):
// its own `to_df` when it has one, else read on `model`.
nb::object model_relation_frame(nb::handle model, nb::handle rel);

// The concept name behind an expression, or None.
nb::object resolve_concept_name(nb::handle expr);

// The name of the training relation's target property (its second projection, unwrapped from an
// alias), or None.
nb::object get_target_property_name(nb::handle train_rel);

// The model's concept of that name; an invalid object when there is none.
nb::object concept_named(nb::handle model, const std::optional<std::string> &name);

// A variable of the concept under `alias`, as its `ref(alias)` makes it: made here for a concept of
// the declared class, through its own method for a subclass's or a stand-in's.
nb::object concept_variable(nb::handle cpt, const char *alias);

// The concept's table name, a stand-in's by its `table_name`.
std::string concept_table(nb::handle cpt);
// The concept's declaration, for readers that take no stand-in; TypeError for anything else.
const Concept &declared_concept(nb::handle cpt);

// The one identity column of a node concept ("id" when it declares none); ValueError for a
// composite identity.
std::string gnn_pk_column(nb::handle concept_obj);

// A query of `model` selecting `projections`, as the model's select builds it, and appends to a
// query's lists. The conditions and columns given are never None nor sort keys, so they need none
// of the refusals of where and select; a stand-in query class takes them through its own methods.
nb::object select_query(nb::handle model, std::initializer_list<nb::handle> projections);
void add_projection(nb::handle query, nb::handle projection);
void add_filter(nb::handle query, nb::handle condition);

} // namespace kelvo::predictive
