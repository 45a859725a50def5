#pragma once
#include "kelvo/common/core/python.hpp"

namespace kelvo {

// The column by which other tables refer to the rows of a concept (or of the concept a
// reference or member reference reaches).
nb::object get_pk_column(nb::handle var);

} // namespace kelvo
