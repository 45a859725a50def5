#pragma once
// The node text of a query or set operation, and the form its plan-cache key is written in.
#include "kelvo/common/core/python.hpp"

#include <string>

namespace kelvo {

// What the engine compiles.
nb::object query_node_text(nb::handle query);

// The node text with every long list of integers or of texts written as the digest of its
// members, so that the key of a query over 100,000 values costs a look at the list instead of its
// text. A list's digest is kept while its members stay the very objects it was taken of.
nb::object query_key_text(nb::handle query);

// The node text of one element (a node, a reference, a fact), as serialize_node writes it: empty
// for None.
std::string element_node_text(nb::handle value);
// A field as the node text writes it: empty for None, else the percent-encoded text form.
std::string escaped_field_text(nb::handle value);

} // namespace kelvo
