#pragma once
// The table a write names and which of its rows DuckDB's RETURNING tells; the table a write of
// the whole table names.
#include "kelvo/common/core/python.hpp"

#include <optional>
#include <utility>

namespace kelvo::fivm_upkeep {

// Whether the model keeps views over `table` that the proxy maintains from its rows.
bool keeps_views_over(nb::handle proxy, nb::handle table);
// The table the write names, bare and as written, when it is one whose rows only the table tells.
std::optional<std::pair<nb::object, nb::object>> whole_table_target(nb::handle written, bool update_unread);

} // namespace kelvo::fivm_upkeep
