#pragma once
#include "kelvo/common/core/python.hpp"

#include <optional>
#include <string>

namespace kelvo {

// The Python frame whose code is running now: for an operator slot implemented in C++, the
// frame that applied the operator. `back` walks that many frames outwards.
nb::object python_frame(int back = 0);

// `__name__` of the module that frame's code belongs to; nullopt without a frame or a name.
std::optional<std::string> frame_module_name(int back = 0);

} // namespace kelvo
