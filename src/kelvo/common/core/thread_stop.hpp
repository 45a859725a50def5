#pragma once
// Stopping Python code that runs on another thread, and the process's memory in use, for the
// watchdog that bounds generated code.
#include "kelvo/common/core/python.hpp"

#include <cstdint>

namespace kelvo {

// Schedules `exc_type` (an exception class) to be raised in the thread whose ident is `thread_id`
// the next time that thread runs Python code; None clears one still pending. Returns the number
// of threads reached (0 for a thread that has ended). TypeError for anything but a class of the
// BaseException family.
int raise_in_thread(unsigned long thread_id, nb::handle exc_type);

// The process's resident set size in bytes; -1 where the platform does not tell.
std::int64_t resident_bytes();

} // namespace kelvo
