#pragma once
// kelvo_duckdb.optimizer.inverse: a traversal X.rel1(Y) beside Y.rel2(Z), rel2 functional and
// the inverse of rel1 (or rel1 of rel2), makes Z the variable X: Z is read as X everywhere and
// the redundant traversal is dropped. Neither function changes what it is given.
#include "kelvo/common/core/python.hpp"

#include <utility>

namespace kelvo {

// (filters, projections): the very lists when nothing collapses, else new lists of rebuilt nodes.
std::pair<nb::object, nb::object> optimize_inverse_relationships(nb::handle filters, nb::handle projections);

// A copy of `expr` that reads `new_var` wherever it read `old_var` (the object itself, or a
// reference under its alias); every node rebuilt keeps its class and fields.
nb::object replace_variable(nb::handle expr, nb::handle old_var, nb::handle new_var);

} // namespace kelvo
