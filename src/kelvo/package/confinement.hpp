#pragma once
// The isolated child's confinement by the operating system, applied once before it runs generated
// code: resource limits, no new privileges and a system-call filter. These hold whatever the Python
// code that follows does, so nothing here touches the interpreter.
#include <cstdint>
#include <optional>
#include <string>

namespace kelvo {

struct ConfinementLimits {
	// RLIMIT_AS, soft and hard; absent leaves the address space as it is.
	std::optional<std::uint64_t> address_space_bytes;
	// CPU seconds from now on, on top of what the process has used already; absent: no limit.
	std::optional<std::uint64_t> cpu_seconds;
};

// Applies, in order: the limits above, no core files, no new privileges, and a filter under which
// every thread of the process (those running now included) is refused `execve`, sockets, opening a
// file for writing, creating, renaming or removing files, io_uring (whose requests no filter sees),
// tracing, and signals to any process but itself. A refused call fails with EPERM; a call from
// another architecture's system-call table ends the process. Empty on success, else the step that
// failed and why; the steps before it stay applied.
std::optional<std::string> confine_process(const ConfinementLimits &limits);

// The process's address space in bytes (the first field of /proc/self/statm); -1 when unknown.
std::int64_t address_space_bytes();

} // namespace kelvo
