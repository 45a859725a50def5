#pragma once
// The array backend's soft-logic loss: constraint trees over the prediction vector, each with a
// forward pass to truth values and a backward pass adding into a gradient.
#include "kelvo/common/core/python.hpp"

#include <cstddef>
#include <optional>
#include <utility>

namespace kelvo::gnn {

// The text that ties a variable's index list to the members read through it: a concept
// reference's alias when it has one, else the name of its concept; None for anything else.
nb::object variable_key(nb::handle variable);

// A leaf that reads a member: its name and the key of the variable it is read through (None when
// there is none). Member references, their calls and bare declarations are leaves.
struct MemberLeaf {
	nb::object name, key;
	nb::object concept_ref; // None for a bare declaration
};
std::optional<MemberLeaf> member_leaf(nb::handle expr);

// `value` as a float32 array; a single number is spread over the shape of `like`.
nb::object as_array(nb::handle value, nb::handle like);

// The prediction vector a logic loss reads and the gradient it adds into, each with its numpy
// array, which trees of other kinds are called with.
struct LogicVectors {
	nb::handle probs_obj;
	const float *probs = nullptr;
	size_t n = 0;
	nb::handle grad_obj;
	float *grad = nullptr;
};
// The sum over the trees of their mean falsity 1 - truth; its gradient with respect to the
// predictions is added into `grad`.
double logic_loss_into(nb::handle nodes, const LogicVectors &vectors);
// (sum over the trees of the mean falsity 1 - truth, its gradient with respect to `probs`).
std::pair<double, nb::object> logic_loss_and_grad(nb::handle nodes, nb::handle probs);

} // namespace kelvo::gnn
