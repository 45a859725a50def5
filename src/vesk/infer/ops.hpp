#pragma once
// The operators the interpreter runs, float and INT8: what the exporter and the dynamic
// quantiser write for the library's graph networks.
#include "vesk/infer/onnx_model.hpp"

#include <string_view>
#include <vector>

namespace vesk::infer {

// A node's inputs in order; nullptr stands for an optional input left out.
using Inputs = std::vector<const Tensor *>;

// Whether the interpreter runs operators of this type (default domain only).
bool supported_operator(std::string_view op_type);

// Runs one node; an operator outside the set, a type or shape it does not take, or an attribute
// value it does not run is an error naming the operator.
std::vector<Tensor> run_operator(const Node &node, const Inputs &inputs);

} // namespace vesk::infer
