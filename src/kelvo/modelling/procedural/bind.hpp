#pragma once
#include "kelvo/common/core/python.hpp"

namespace kelvo {

// Procedures: the storage of relations and the SQL of procedure statements
// (compiler.procedural_dml), the procedure block and its loops (procedural). Needs nothing bound
// before it: what it calls is reached when a procedure runs.
void bind_procedural(nb::module_ &root);

} // namespace kelvo
