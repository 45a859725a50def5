#pragma once
#include "kelvo/common/core/python.hpp"

#include <string_view>

namespace kelvo {

enum class Stream { Out, Err };

// print(text, file=sys.stdout or sys.stderr, flush=flush), looked up at call time so that
// redirected and captured streams see the line in order with Python's own prints.
void py_print(std::string_view text, Stream stream = Stream::Out, bool flush = false);

// warnings.warn(message, category, stacklevel).
void py_warn(std::string_view message, nb::handle category = PyExc_UserWarning, int stacklevel = 2);

} // namespace kelvo
