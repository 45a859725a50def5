#pragma once
// The modules of the predictive reasoner under kelvo_duckdb.reasoners.predictive, each made and
// bound by its own call, defined by the part that owns the module (the base, features/, gnn/ or
// tabular/): the base's binder calls them once, in this order, after the schema area is bound.
#include "kelvo/common/core/python.hpp"

namespace kelvo {

// kelvo_duckdb.reasoners.predictive.predictive_flatten
void register_predictive_flatten();
// kelvo_duckdb.reasoners.predictive.predictive_label_history
void register_predictive_label_history();
// kelvo_duckdb.reasoners.predictive.predictive_numpy
void register_predictive_numpy();
// kelvo_duckdb.reasoners.predictive.predictive_logic_numpy
void register_predictive_logic_numpy();
// kelvo_duckdb.reasoners.predictive.predictive_logic_constraints
void register_predictive_logic_constraints();
// kelvo_duckdb.reasoners.predictive.predictive_transformer
void register_predictive_transformer();
// The estimator looks the graph data services up by this name (gnn.hpp), so the name has one author.
inline constexpr const char *kDataModule = "kelvo_duckdb.reasoners.predictive.predictive_data";
// kelvo_duckdb.reasoners.predictive.predictive_data; after the transformer, whose names it binds
void register_predictive_data();
// kelvo_duckdb.reasoners.predictive.predictive_metrics
void register_predictive_metrics();
// kelvo_duckdb.reasoners.predictive.predictive: the estimator (gnn.hpp); after the metrics
void register_predictive_front();
// kelvo_duckdb.reasoners.predictive.predictive: the prediction relation and the mirrored members
void register_predictive_prediction_shape();
// kelvo_duckdb.reasoners.predictive.predictive_predict and predictive_explain, and the estimator's
// methods they serve (predict_methods.hpp); after the front
void register_predictive_methods();
// kelvo_duckdb.reasoners.predictive._onnx_inference, which predictive_onnx re-exports
void register_predictive_onnx_inference();
// kelvo_duckdb.reasoners.predictive.predictive_tabicl
void register_predictive_tabicl();
// kelvo_duckdb.reasoners.predictive.predictive_forecast
void register_predictive_forecast();
// kelvo_duckdb.reasoners.predictive.predictive_autocomplete
void register_predictive_autocomplete();
// kelvo_duckdb.reasoners.predictive.predictive_tabicl_quantiles
void register_predictive_tabicl_quantiles();
// kelvo_duckdb.reasoners.predictive.predictive_tabicl_finetune; after the quantiles, whose numeric
// inputs it offers
void register_predictive_tabicl_finetune();
// kelvo_duckdb.reasoners.predictive.predictive_tabicl_explain
void register_predictive_tabicl_explain();

} // namespace kelvo
