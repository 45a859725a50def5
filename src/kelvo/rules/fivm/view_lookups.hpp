#pragma once
// Which views read a table, asked of the engine once per table and kept on the proxy until the
// views change; and the tables any view reads, listed once per connection.
#include "kelvo/common/core/python.hpp"
#include "kelvo/database/proxy/connection_state.hpp"
#include "kelvo/database/proxy/instance_entries.hpp"

#include <string>
#include <vector>

namespace kelvo::fivm_upkeep {

inline constinit EntryKey kBooleanMemo("_fivm_views_memo");
inline constinit EntryKey kAllMemo("_fivm_all_views_memo");

nb::object views_for(nb::handle proxy, nb::handle table, const char *function, const EntryKey &memo_key);
nb::object boolean_views_for(nb::handle proxy, nb::handle table);
nb::object all_views_for(nb::handle proxy, nb::handle table);
// The tables the engine's views read, as the connection last listed them. A listing the engine
// refuses counts as none and is asked again at the next statement, as a view look-up is.
const std::vector<std::string> &view_read_tables(nb::handle proxy, ConnectionState &state);

} // namespace kelvo::fivm_upkeep
