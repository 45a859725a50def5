#pragma once
#include "kelvo/core/python.hpp"

namespace kelvo {

// kelvo_duckdb.rpq and the RepeatPattern of kelvo_duckdb.path. Needs nothing bound before it: the
// patterns read member references and declarations only when they are built.
void bind_paths(nb::module_ &root);

} // namespace kelvo
