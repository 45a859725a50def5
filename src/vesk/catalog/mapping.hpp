#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::catalog {

// Where a relationship's rows live, read from its mapping string:
//   FK:<col> | FKT:<col> | JT:<table>:<src>:<tgt>[!<idx>,...][#<value>][@<flag><flag>]
//   | JV:<table>:<src>:<value>[!<idx>,...]
struct Mapping {
	enum class Kind { FK, FKT, JT, JV };
	Kind kind = Kind::FK;
	std::string column;     // FK, FKT: the foreign-key column
	std::string table;      // JT, JV: the bridge table
	std::string source_key; // JT, JV: the column holding the source end
	std::string target_key; // JT: the target end; JV: the value column
	std::vector<std::string> index;
	std::optional<std::string> value_column; // JT only
	bool source_qualified = false;
	bool target_qualified = false;

	bool operator==(const Mapping &) const = default;
};

const char *kind_name(Mapping::Kind kind);

// Throws EngineError with the reason for any text that would mis-split or names nothing.
Mapping parse_mapping(std::string_view text);

// The one writer of mapping strings: the text that parse_mapping reads back as `mapping`, with no
// "@" part when neither end is qualified. Throws EngineError with the reason for a record that
// no text reads as: a name that parsing would refuse or cut elsewhere (an index column holding
// ","), or a field its kind does not have (a table on a foreign key, a value column on JV).
std::string format_mapping(const Mapping &mapping);

} // namespace vesk::catalog
