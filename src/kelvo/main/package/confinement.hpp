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

// Applies, in order: the limits above, no core files, no new privileges, a Landlock domain where
// the kernel has one (the calling thread and the threads it starts: no file written, made, removed,
// linked or executed, no TCP, no signal or abstract socket out of the domain, and no ptrace-class
// access to any process outside it, /proc/<pid>/mem included), and on every thread a system-call
// filter that allows the calls a Python interpreter and the database need to compute and read, and
// refuses everything else: running a program, new processes (clone only for a new thread of this
// process; clone3 answers "not implemented" so threads start through clone), sockets, writing
// opens and every call that creates, renames or removes a file, tracing and any reach into another
// process, signals to any process but itself, io_uring, new sessions and process groups, mounts and
// namespaces. A refused call fails with EPERM; a call from another architecture's system-call table
// ends the process. Empty on success, else the step that failed and why; the steps before it stay
// applied.
std::optional<std::string> confine_process(const ConfinementLimits &limits);

// The Landlock version the kernel offers; 0 when it has none.
int landlock_version_available();

// The process's address space in bytes (the first field of /proc/self/statm); -1 when unknown.
std::int64_t address_space_bytes();

} // namespace kelvo
