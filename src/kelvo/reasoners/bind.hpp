#pragma once
#include "kelvo/core/python.hpp"

namespace kelvo {

// The reasoner packages, as far as they are built. Needs the schema and the expression nodes bound
// before it: the graph algorithm's relationship is a Relationship and the values read an Expression.
void bind_reasoners(nb::module_ &root);

} // namespace kelvo
