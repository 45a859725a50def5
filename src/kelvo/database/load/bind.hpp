#pragma once
#include "kelvo/common/core/python.hpp"

namespace kelvo {

// kelvo_duckdb.loader_helpers. Needs nothing bound before it; the property module copies two of
// its functions when it is bound, so it comes before the schema area.
void bind_load(nb::module_ &root);

} // namespace kelvo
