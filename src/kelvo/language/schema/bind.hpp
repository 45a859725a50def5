#pragma once
#include "kelvo/common/core/python.hpp"

namespace kelvo {

// kelvo_duckdb.concept, property, relationship and their helper modules. Needs the expression area
// (it completes PropertyReference and installs the hooks the nodes ask), the loader helpers (the
// property module copies two of them) and the catalog queue bound first.
void bind_schema(nb::module_ &root);

} // namespace kelvo
