#pragma once
#include "kelvo/common/core/python.hpp"

namespace kelvo {

// kelvo_duckdb.query, as far as it is built: the active-model slot and the beginnings of the query
// objects. Needs the expression nodes bound before it: the column references and the case chain are
// nodes. Installs the hooks the aggregates read queries through (language/expr/query_object_hooks.hpp).
void bind_query(nb::module_ &root);

} // namespace kelvo
