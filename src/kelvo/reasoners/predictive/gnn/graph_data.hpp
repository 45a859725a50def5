#pragma once
// kelvo_duckdb.reasoners.predictive.predictive_data: reading a model's graph for graph-network
// training (the edge query, node identities) and the graph data preparation that fills an
// estimator's index maps, feature matrices and edge lists. The module binds the base's relation
// reader (relations.hpp) under its Python names too.
//
// The module's names np, pd and pa are read from it at call time, because tests patch them there;
// the first access of each imports its package (pyarrow optional: None when it does not import).
#include "kelvo/common/core/python.hpp"
#include "kelvo/reasoners/predictive/relations.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelvo::predictive {

// What graph preparation and the in-database inference read of an estimator: a GNN's fields, a
// stand-in's attributes. The dictionaries are the estimator's own, filled in place.
struct EstimatorFields {
	nb::object model, graph, property_transformer, train_rel, val_rel, train_cname;
	std::string task_type;
	nb::dict node_to_idx, idx_to_node, id_to_concept, features_dict, edge_index_dict;
};
EstimatorFields estimator_fields(nb::handle gnn);
// The estimator's model alone, for readers that need nothing else of it.
nb::object estimator_model(nb::handle gnn);

// A Graph's fields (the edge members None when absent); TypeError for anything else.
struct GraphFields {
	nb::object model, directed, weighted, node_concept, edge_concept, edge_src, edge_dst, edge_weight;
};
GraphFields graph_fields(nb::handle graph);

// The concept an edge member points at: its own target, else its declaration's; nullopt for None.
std::optional<std::string> endpoint_concept_name(nb::handle rel);

// The frame of a relation (relations.hpp), read on the estimator's model.
nb::object relation_frame(nb::handle gnn_obj, nb::handle rel);

// A node type's columns as its read selects them: (name, stored column), the key first, none twice.
std::vector<std::pair<std::string, std::string>> node_columns(nb::handle cpt, const std::string &pk);

// The SQL text of the graph's edges: src, src_type, dst, dst_type, weight; every edge listed in
// both directions when `undirected`.
std::string edges_query(nb::handle graph, bool undirected);

// `mapping.get(key)` of an index map: a dict read directly (errors of the key's hash passing
// through), any other mapping through its method; None when absent.
nb::object index_get(nb::handle mapping, nb::handle key);

// A module attribute of predictive_data (np, pd, pa), as it stands now.
nb::object data_lib(const char *name);

void bind_graph_prepare(nb::module_ &m);

} // namespace kelvo::predictive
