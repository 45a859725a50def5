#pragma once
// The array backend's entry points: graph setup, the homophily test, training, evaluation and
// the robust explainer, over the network of gnn_layers.hpp.
#include "kelvo/common/core/python.hpp"

namespace kelvo::gnn {

void bind_gnn_training(nb::module_ &m);

} // namespace kelvo::gnn
