#pragma once
#include "kelvo/core/python.hpp"

namespace kelvo {

// kelvo_duckdb.query, as far as it is built: the active-model slot. Needs nothing bound before it.
void bind_query(nb::module_ &root);

} // namespace kelvo
