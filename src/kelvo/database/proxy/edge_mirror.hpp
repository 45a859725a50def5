#pragma once
// The edge-cache mirroring after a statement: the first of four two-column edge-writing shapes
// that the statement matches announces its edges to the engine, both ways round.
#include "kelvo/common/core/python.hpp"
#include "kelvo/database/proxy/sql_scan.hpp"

#include <string_view>

namespace kelvo {

// Whether a shape matched. Every announcement runs on the proxy's own cursor, so the caller's
// pending result stays its statement's, and each one's failure is swallowed.
bool mirror_edge_writes(nb::handle proxy, nb::handle query_str, nb::handle params);

// False only when none of the four shapes can match anywhere in the text: the statement path asks
// before it hands a statement to the mirroring. One pass over the text.
bool may_hold_edge_write(sql_scan::TextView text, const sql_scan::TextFacts &facts);
// The same of ASCII text, read where Python keeps it.
bool may_hold_edge_write(std::string_view ascii, const sql_scan::TextFacts &facts);

} // namespace kelvo
