#pragma once
// The calling thread's active model: the one that was built last in this thread.
#include "kelvo/common/core/python.hpp"

namespace kelvo {

void set_active_model(nb::handle model);

// ValueError "No active Model defined. Initialize a Model first." when the thread has none.
nb::object get_active_model();

} // namespace kelvo
