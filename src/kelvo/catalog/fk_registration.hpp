#pragma once
#include "kelvo/core/python.hpp"

#include <string>

namespace kelvo {

// The engine judges a foreign key on data it cannot read itself, so the registration statement
// carries the judgement: the child's orphan count and whether the child column is NOT NULL,
// computed by subqueries over the caller's own (transaction's) data. Returns the statement; its
// parameters are `fk_registration_params` of the same four names.
std::string fk_registration_sql(const std::string &child_table, const std::string &child_column,
                                const std::string &parent_table, const std::string &parent_column);
// The call alone, for a statement that carries several: its parameters are the same.
std::string fk_registration_call(const std::string &child_table, const std::string &child_column,
                                 const std::string &parent_table, const std::string &parent_column);
nb::tuple fk_registration_params(nb::handle child_table, nb::handle child_column, nb::handle parent_table,
                                 nb::handle parent_column);

} // namespace kelvo
