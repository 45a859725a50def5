#pragma once
// kelvo_duckdb.reasoners.predictive.predictive: the graph-network estimator `GNN`, its training
// and validation scoring, and `get_target_property_name`. Files that add the estimator's other
// methods include this header and attach them to `gnn_class()` in their own registration call,
// which runs after `register_predictive_front`.
//
// Replacement points (looked up on this module at each call, so that a test's patch of the module
// takes effect): `PropertyTransformer`, `FallbackModel`, `prepare_gnn_data`, `resolve_concept_name`,
// `get_df`, `get_gnn_pk_column`, `HAS_TORCH_PYG`, `resolve_torch_device`, `train_gnn_local`. The
// module takes each from its home module at its first access, so loading it imports no torch.
// Looked up on their own modules at each call: `classify_relationship_homophily_numpy`,
// `train_gnn_numpy`, `evaluate_gnn_numpy` (predictive_numpy), `evaluate_gnn_local`
// (predictive_nn), `compile_logic_constraints` (predictive_logic), `predictions_fallback`
// (predictive_predict).
#include "kelvo/common/core/python.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace kelvo::predictive {

inline constexpr const char *kFrontModule = "kelvo_duckdb.reasoners.predictive.predictive";
inline constexpr const char *kNumpyModule = "kelvo_duckdb.reasoners.predictive.predictive_numpy";
inline constexpr const char *kTorchModule = "kelvo_duckdb.reasoners.predictive.predictive_nn";
inline constexpr const char *kLogicModule = "kelvo_duckdb.reasoners.predictive.predictive_logic";
inline constexpr const char *kPredictModule = "kelvo_duckdb.reasoners.predictive.predictive_predict";

// The current value of `name` on the front module (a replacement point above).
nb::object front_attr(const char *name);

// The estimator's fields, in the order of the class's attribute list.
struct GNN {
	nb::object allow_fallback; // used by its truth
	nb::object model, graph, property_transformer;
	nb::object train_rel, val_rel; // queries or relations; val_rel may be None
	std::string task_type;
	std::optional<std::string> eval_metric; // normalised; none asks for no score
	std::optional<double> eval_score;
	nb::object device; // the text given, or the torch device it resolved to
	std::int64_t seed = 42;
	nb::object logic_constraints; // None: the model's own requirements
	double logic_weight = 0.1;
	nb::dict hyperparams;
	std::string gnn_name;
	// The graph data that data preparation fills in place.
	nb::dict node_to_idx, idx_to_node, id_to_concept, features_dict, edge_index_dict;
	nb::object torch_model, numpy_model, numpy_state;
	std::optional<std::string> backend; // "torch", "numpy" or "nearest-neighbour"
	nb::object pretrained_model, fallback_model, pyg_data;
	std::optional<std::string> train_cname;
	// Absent until `fit` runs: an invalid object, and an unset outer optional.
	nb::object compiled_losses;
	std::optional<std::optional<std::string>> onnx_model_path;
	// What the last export read and wrote, as its digest: an export of the same network over the
	// same graph data to the same file is that file already.
	std::optional<std::string> onnx_export_digest;

	template <class F>
	void for_each_ref(F &&f) {
		for (nb::object *o : {&allow_fallback, &model, &graph, &property_transformer, &train_rel, &val_rel, &device,
		                      &logic_constraints, &torch_model, &numpy_model, &numpy_state, &pretrained_model,
		                      &fallback_model, &pyg_data, &compiled_losses}) {
			f(*o);
		}
		for (nb::dict *d :
		     {&hyperparams, &node_to_idx, &idx_to_node, &id_to_concept, &features_dict, &edge_index_dict}) {
			f(*d);
		}
	}
};

// The bound class, for the files that add its methods.
nb::class_<GNN> gnn_class();
// The estimator behind `self` (a GNN or an instance of a subclass); TypeError for anything else
// and for an instance whose __init__ never ran.
GNN &gnn_of(nb::handle self);

// The concept the scoring and the fallback work on: `train_cname` when set, else the first
// concept of `node_to_idx` (StopIteration when it has none).
nb::object working_concept(const GNN &g);

// Training and scoring, bound on the class by the front's registration.
void bind_gnn_fit(nb::module_ &m, nb::class_<GNN> &cls);

} // namespace kelvo::predictive
