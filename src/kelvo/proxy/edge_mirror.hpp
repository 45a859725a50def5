#pragma once
// The edge-cache mirroring after a statement: the first of four two-column edge-writing shapes
// that the statement matches announces its edges to the engine, both ways round.
#include "kelvo/core/python.hpp"

namespace kelvo {

// Whether a shape matched. Every announcement runs on the proxy's own cursor, so the caller's
// pending result stays its statement's, and each one's failure is swallowed.
bool mirror_edge_writes(nb::handle proxy, nb::handle query_str, nb::handle params);

} // namespace kelvo
