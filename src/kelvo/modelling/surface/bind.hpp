#pragma once
#include "kelvo/common/core/python.hpp"

namespace kelvo {

// The public surface: the free functions of the modelling language (kelvo_duckdb.semantic_helpers)
// and what the facade package kelvo_duckdb.semantics is built on. Needs the query objects and the
// node family bound before it, whose classes its modules name.
void bind_surface(nb::module_ &root);

} // namespace kelvo
