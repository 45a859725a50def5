#pragma once
// kelvo_duckdb.model_helpers: table-backed enumerations and the data-frame test of expressions.
#include "kelvo/common/core/python.hpp"

namespace kelvo {

// `Enum`, the enumeration base every model derives its own BoundEnum from.
nb::object enum_base();

// Whether an expression reaches a pandas object or a wrapped data-frame column.
bool has_dataframe_wrapper(nb::handle expr);

} // namespace kelvo
