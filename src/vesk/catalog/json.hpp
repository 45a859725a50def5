#pragma once
#include "vesk/catalog/catalog.hpp"
#include "vesk/catalog/snapshot.hpp"

#include <string>
#include <string_view>

namespace vesk::catalog {

// Appends `text` as a JSON string: quotes, backslashes and control characters escaped, every
// other byte (UTF-8 included) as it is.
void append_json_string(std::string &out, std::string_view text);

// The whole snapshot as compact JSON. Entries keyed by a name come in byte order of the names, property
// lists in registration order; absent (NULL) values are null.
std::string catalog_json(const Snapshot &snapshot);

// Constraint name to SQL text, in name order.
std::string constraints_json(const Catalog &catalog);

} // namespace vesk::catalog
