#pragma once
// kelvo_duckdb.model_data: data frames, tables and ranges turned into sources a query can join.
#include "kelvo/common/core/python.hpp"

#include <string>

namespace kelvo {

// A wrapper over the table `table_name`: an existing table's rows, copied under a name of the model.
nb::object table(nb::handle model, nb::handle table_name);
// A wrapper over a pandas data frame, copied into a table of the model.
nb::object data(nb::handle model, nb::handle df);
// A range table under the next "vesk_range_<n>" name, made from `select_sql` (a range of integers, or
// one range per row of a concept), and its wrapper. No number is drawn before the bounds are SQL.
nb::object range_table(nb::handle model, const std::string &select_sql);

} // namespace kelvo
