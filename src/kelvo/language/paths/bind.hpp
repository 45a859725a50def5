#pragma once
#include "kelvo/common/core/python.hpp"

namespace kelvo {

// kelvo_duckdb.rpq and kelvo_duckdb.path. Needs the schema bound before it: the walk variables and
// path-query results are ConceptReferences, whose class the schema binds. The patterns read member
// references and declarations only when they are built.
void bind_paths(nb::module_ &root);

} // namespace kelvo
