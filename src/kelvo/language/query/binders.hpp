#pragma once
// The binders of the query area, called by bind_query in this order.
#include "kelvo/common/core/python.hpp"

namespace kelvo {

void bind_active_model(nb::module_ &root);
void bind_query_objects(nb::module_ &root); // Query, UnionQuery, column references, _CaseChain

} // namespace kelvo
