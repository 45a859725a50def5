#pragma once
// What the upkeep reads of the proxy, its model and the connections: the model's fields and the
// weighted bridge's table maps, the proxy's own entries, the follow-up cursor and the rows of a
// statement fetched whole, and values as they travel to the engine.
#include "kelvo/common/core/python.hpp"
#include "kelvo/database/proxy/connection_proxy.hpp"
#include "kelvo/database/proxy/instance_entries.hpp"
#include "kelvo/database/proxy/sql_scan.hpp"

#include <string>
#include <vector>

namespace kelvo::fivm_upkeep {

// The weighted bridge's table maps on the model, by the lower-cased table name.
inline constinit EntryKey kWeightedMeta("_fivm_weighted_bridge_meta");
inline constinit EntryKey kReseedMeta("_fivm_base_rule_reseed_meta");

ConnectionProxy &proxy_of(nb::handle self);
nb::object weak_reference(nb::handle obj);
// mapping.get(key): a dictionary read in place, any other mapping by its item look-up.
nb::object get_or_none(nb::handle mapping, nb::handle key);
nb::object lower(nb::handle text);
// str(h): nb::str of an object that is no text keeps the object as it is.
nb::object to_text(nb::handle h);
std::string text_of(nb::handle h);
std::string repr_of(nb::handle h);
// A value as it travels to the engine: None for NULL, else its text.
nb::object value_text(nb::handle v);
nb::list texts_of(nb::handle row);
nb::list texts_list(const std::vector<sql_scan::Text> &items);
nb::object model_field(nb::handle proxy, const char *name);
// The entries of a model field of the weighted bridge under the lower-cased table name.
nb::object meta_entries(nb::handle proxy, const char *field, nb::handle table);
nb::object own_or_none(nb::handle self, const EntryKey &key);
nb::object table_columns(nb::handle proxy, nb::handle table);
// The proxy's own follow-up statements go through its cursor, so they never replace the pending
// result of the caller's statement.
nb::object follow_up(nb::handle proxy);
// A statement's rows on `con`, fetched whole: a result left open on the cursor would hold its
// transaction open. The one place the upkeep reads a connection's rows.
nb::object rows_of(nb::handle con, nb::handle sql, nb::handle params = nb::handle());
nb::object rows_of(nb::handle con, const std::string &sql, nb::handle params = nb::handle());
nb::object first_row(nb::handle con, const std::string &sql, nb::handle params = nb::handle());
// A proxy without a model keeps no views: it has nowhere to record what it could not keep.
bool keeps_views(nb::handle proxy);
// The columns of a table as the text fallbacks read them, on the cursor; None for no table.
nb::object fallback_columns(nb::handle proxy, nb::handle table);
// The text without its comments (outside literals), which the statement readers would take for
// SQL; unchanged when it holds none or cannot be scanned.
nb::object without_comments(nb::handle query);

} // namespace kelvo::fivm_upkeep
