// kelvo_duckdb.composite_key
#include "kelvo/language/schema/composite_key.hpp"

#include "kelvo/common/core/submodules.hpp"

namespace kelvo {

// Backslashes are doubled first, so the backslash put before an underscore is not doubled again;
// then no separator in the combined value is preceded by an escaping backslash.
std::string escaped_key_part_sql(std::string_view part_sql) {
	return "replace(replace(CAST(" + std::string(part_sql) + " AS VARCHAR), '\\', '\\\\'), '_', '\\_')";
}

std::string composite_key_sql(const std::vector<std::string> &part_sqls) {
	std::string out = std::string("CONCAT_WS('") + kCompositeKeySeparator + "', ";
	for (size_t i = 0; i < part_sqls.size(); ++i) {
		out += (i ? ", " : "") + escaped_key_part_sql(part_sqls[i]);
	}
	return out + ")";
}

void bind_composite_key(nb::module_ &) {
	nb::module_ m = submodule("kelvo_duckdb.composite_key");
	m.attr("COMPOSITE_KEY_SEPARATOR") = kCompositeKeySeparator;
	m.def(
	    "escaped_key_part_sql",
	    [](nb::handle part) { return escaped_key_part_sql(nb::cast<std::string>(nb::str(part))); },
	    "part_sql"_a.none());
	m.def(
	    "composite_key_sql",
	    [](nb::handle parts) {
		    std::vector<std::string> texts;
		    for (nb::handle p : parts) {
			    texts.push_back(nb::cast<std::string>(nb::str(p)));
		    }
		    return composite_key_sql(texts);
	    },
	    "part_sqls"_a);
}

} // namespace kelvo
