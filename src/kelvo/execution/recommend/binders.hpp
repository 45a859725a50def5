/*
 * Declares the recommendation engine's binder, which bind_recommend calls.
 */
#pragma once
#include "kelvo/common/core/python.hpp"

namespace kelvo {

void bind_recommendation_engine(nb::module_ &root);

} // namespace kelvo
