#pragma once
// What the upkeep could not keep in step: each failure recorded on the model
// (`fivm_propagation_failures`, the first hundred), and warned once per view, table and kind.
#include "kelvo/common/core/python.hpp"

#include <string>

namespace kelvo::fivm_upkeep {

void warn(const std::string &text);
void record_failure(nb::handle proxy, nb::handle view, nb::handle table, nb::handle exc);
void record_reason(nb::handle proxy, nb::handle view, nb::handle table, const char *reason);

} // namespace kelvo::fivm_upkeep
