#pragma once
// The binders of the connection area, called by bind_connection in this order.
#include "kelvo/common/core/python.hpp"

namespace kelvo {

void bind_model_connection(nb::module_ &root);
void bind_model_connection_pyodide(nb::module_ &root);

} // namespace kelvo
