#pragma once
// union, concat, intersect and except_: same-shaped queries, or conditions over value variables
// turned into queries, combined into one set operation.
#include "kelvo/common/core/python.hpp"

namespace kelvo {

// The distinct value variables inside `expr`, a new list in the order first met.
nb::list find_primitive_references(nb::handle expr);

// A new UnionQuery over `queries` (any sequence of arguments) with `set_op` as its operation text.
nb::object combine_queries(nb::handle queries, nb::handle set_op);

} // namespace kelvo
