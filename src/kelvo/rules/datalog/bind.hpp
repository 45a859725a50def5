#pragma once
#include "kelvo/common/core/python.hpp"

namespace kelvo {

// The Datalog rule modules of kelvo_duckdb.compiler. Needs the expression nodes, the schema, the
// catalog sync and the serializer bound before it: the rule evaluation module takes names of the
// others as it binds.
void bind_datalog(nb::module_ &root);

} // namespace kelvo
