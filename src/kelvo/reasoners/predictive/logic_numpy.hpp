#pragma once
// The array backend's soft-logic loss: constraint trees over the prediction vector, each with a
// forward pass to truth values and a backward pass adding into a gradient.
#include "kelvo/core/python.hpp"

#include <utility>

namespace kelvo::gnn {

// `value` as a float32 array; a single number is spread over the shape of `like`.
nb::object as_array(nb::handle value, nb::handle like);
// (sum over the trees of the mean falsity 1 - truth, its gradient with respect to `probs`).
std::pair<double, nb::object> logic_loss_and_grad(nb::handle nodes, nb::handle probs);

} // namespace kelvo::gnn
