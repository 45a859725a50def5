#pragma once
// kelvo_duckdb.compiler.datalog_helpers: where a member a rule reads or writes is stored.
#include "kelvo/common/core/python.hpp"

namespace kelvo {

// The table holding the member's values: a link's bridge (or, for a foreign-key link, the
// declaring concept's table), else the declaring concept's table; None for a relationship
// without a mapping.
nb::object get_dest_table(nb::handle model, nb::handle member);

} // namespace kelvo
