#pragma once
#include "kelvo/common/core/python.hpp"

namespace kelvo {

// kelvo_duckdb._testing, the suite's hooks into the runtime helpers. Needs the connection proxy
// bound first: it hands out the proxy's lock class.
void bind_testing(nb::module_ &root);

} // namespace kelvo
