#pragma once
// The pandas, numpy and DuckDB calls the tabular estimators make again and again, each written
// once here: their frames are pandas', their statements' results are read under the connection's
// statement lock.
#include "kelvo/common/core/python.hpp"
#include "kelvo/reasoners/predictive/arrays.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace kelvo::tabicl {

using arrays::array_copy;
using arrays::column_at;
using arrays::frame_columns;
using arrays::list_of;
using arrays::new_frame;
using arrays::new_series;
using arrays::numpy;
using arrays::numpy_asarray;
using arrays::pandas;

// `values` converted to `dtype` (a name such as "str" or "float64", or a dtype object).
nb::object as_dtype(nb::handle values, nb::handle dtype);
nb::object as_dtype(nb::handle values, const char *dtype);
// The values as doubles, read through a float64 array's buffer.
std::vector<double> doubles_of(nb::handle values);
// A Series' or frame's values as a float64 array (to_numpy).
nb::object float_array(nb::handle values);

nb::object frame_copy(nb::handle frame);
// The rows `mask` selects (frame.loc[mask]), and the rows renumbered from 0.
nb::object rows_where(nb::handle frame, nb::handle mask);
nb::object renumbered(nb::handle frame);
// The inner or left join of two frames on one column, or on a column each.
nb::object merged_on(nb::handle left, nb::handle right, nb::handle on, const char *how);
nb::object merged_by(nb::handle left, nb::handle right, nb::handle left_on, nb::handle right_on, const char *how);
nb::object columns_renamed(nb::handle frame, nb::handle renames);
nb::object columns_dropped(nb::handle frame, nb::handle columns);
// Where the values are missing (isna), the values with the missing ones left out (dropna) or
// filled (fillna), and where they are among `values` (isin).
nb::object missing(nb::handle values);
nb::object present_values(nb::handle values);
nb::object filled(nb::handle values, nb::handle fill);
nb::object is_in(nb::handle values, nb::handle among);
// Whether any value of a boolean Series is true.
bool any_true(nb::handle mask);

} // namespace kelvo::tabicl
