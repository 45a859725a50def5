#pragma once
// The recommendation report of one query: its join cycles and its heavy inequality pattern, each
// with the model code and the SQL that would materialise it. It runs none of what it prints.
#include "kelvo/common/core/python.hpp"

#include <string>

namespace kelvo {

// The report text of a Query (TypeError for anything else); lines joined by "\n", no final one.
std::string recommend(nb::handle query);

} // namespace kelvo
