#pragma once
// Runs an exported graph network: inputs `x` (FLOAT [nodes, features]) and, when the graph
// declares it, `edge_index` (INT64 [2, edges]); output the graph's first output.
#include "vesk/infer/onnx_model.hpp"

#include <optional>

namespace vesk::infer {

// What the model asks of its feeds, checked before anything runs.
struct Signature {
	std::optional<int64_t> width;  // of x, when the model fixes it
	bool takes_edge_index = false; // whether edge_index is declared
};

// Refuses a model the interpreter could not run to the end: an operator outside its set or of
// another domain, control flow, an input other than x and edge_index, no output.
Signature check_model(const Model &model);

Tensor run_model(const Model &model, Tensor x, std::optional<Tensor> edge_index);

} // namespace vesk::infer
