#pragma once
// kelvo_duckdb.model_data: data frames, tables and ranges turned into sources a query can join.
#include "kelvo/core/python.hpp"

namespace kelvo {

// A wrapper over the table `table_name`: an existing table's rows, copied under a name of the model.
nb::object table(nb::handle model, nb::handle table_name);
// A wrapper over a pandas data frame, copied into a table of the model.
nb::object data(nb::handle model, nb::handle df);
// A one-column table of integers, from Python's range arguments (stop / start, stop / start, stop, step).
nb::object range_(nb::handle model, nb::args args);

} // namespace kelvo
