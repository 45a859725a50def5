#pragma once
// kelvo_duckdb.reasoners.predictive._onnx_inference: in-database inference of an exported graph
// network (run_onnx_inference, re-exported by predictive_onnx) and the primary node and edge types
// both the export and the inference read.
//
// Replacement points (looked up at call time):
//   kelvo_duckdb.reasoners.predictive.predictive_onnx.export_onnx  -- the torch export, a Python module
#include "kelvo/common/core/python.hpp"

namespace kelvo::predictive {

inline constexpr const char *kOnnxInferenceModule = "kelvo_duckdb.reasoners.predictive._onnx_inference";

} // namespace kelvo::predictive
