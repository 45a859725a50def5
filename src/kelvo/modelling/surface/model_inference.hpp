#pragma once
// The model the arguments of a free function belong to.
#include "kelvo/common/core/python.hpp"

namespace kelvo {

// The one model that the concepts and query variables reachable from `args` belong to, an entity
// creation's own concept included; None when there is none. Two distinct models raise ValueError.
nb::object infer_model(nb::handle args);

// The refusal of arguments from two models, for every function of the surface.
const char *more_than_one_model_message();

// infer_model, else the calling thread's active model.
nb::object inferred_or_active_model(nb::handle args);

} // namespace kelvo
