#pragma once
// The estimator's methods beyond construction and training: predictions, the network export,
// explanations, pretraining and embeddings, each bound by the file that holds its work.
#include "kelvo/reasoners/predictive/gnn.hpp"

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
