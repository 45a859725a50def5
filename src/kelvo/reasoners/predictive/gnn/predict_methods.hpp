#pragma once
// The estimator's methods beyond construction and training: predictions, the network export,
// explanations, pretraining and embeddings, each bound by the file that holds its work.
//
// Replacement points (looked up on their modules at each call, so that a test's patch takes
// effect; the torch modules arrive as Python files): `HAS_TORCH_PYG`, `evaluate_gnn_local` and
// `explain_gnn_local` (predictive_nn), `run_onnx_inference` and `export_onnx` (predictive_onnx),
// `evaluate_gnn_numpy` and `explain_gnn_numpy` (predictive_numpy), `pretrain_gnn_local` and
// `embedding_outputs` (predictive_pretrain); the front module's `HAS_TORCH_PYG`,
// `prepare_gnn_data` and `get_gnn_pk_column`; and the functions the estimator's methods forward
// to (`predictions`, `predictions_fallback`, `explain`).
#include "kelvo/reasoners/predictive/gnn/gnn.hpp"

namespace kelvo::predictive {

// Defines `def <name>(<params>): return impl(<call>)` on the class, so that its signature, its
// keyword rules and its docstring `doc` (none when null) are the interpreter's own.
void add_method(nb::class_<GNN> &cls, const char *name, const char *params, const char *call, nb::object impl,
                const char *doc);
// The same with `<module>.<target>` for impl, looked up on its module at each call.
void add_forwarding_method(nb::class_<GNN> &cls, const char *name, const char *params, const char *call,
                           const char *module, const char *target, const char *doc);

// kelvo_duckdb.reasoners.predictive.predictive_predict, GNN.predictions, export_onnx and
// _predictions_fallback
void bind_predictive_predict(nb::class_<GNN> &cls);
// kelvo_duckdb.reasoners.predictive.predictive_explain and GNN.explain
void bind_predictive_explain(nb::class_<GNN> &cls);
// GNN.pretrain, get_embeddings and save_embeddings
void bind_gnn_embeddings(nb::class_<GNN> &cls);

} // namespace kelvo::predictive
