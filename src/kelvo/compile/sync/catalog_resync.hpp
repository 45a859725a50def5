#pragma once
// The rebuild of one model's engine catalog (catalog_resync.cpp), for the entry that holds its
// locks (catalog_sync.cpp).
#include "kelvo/common/core/python.hpp"

namespace kelvo {

// The rebuild itself, with the locks already held: returns at once for a model that is clean and
// in epoch unless `force`. TypeError for anything that is not a Model.
void sync_catalog_to_cpp_locked(nb::handle model, bool force);

} // namespace kelvo
