#pragma once
// One thread policy for the engine and the tabular stand-in: a run uses the thread count it was
// asked for (a request's own, or DuckDB's `threads` setting), never more than the cores the process may run on,
// and fewer when the system refuses to start a thread. The calling thread always counts as one, so
// work goes on even when no thread at all can be started.
#include <algorithm>
#include <cstdint>
#include <system_error>
#include <thread>
#include <vector>

#ifdef __linux__
#include <sched.h>
#endif

namespace vesk {

// The cores this process may run on: a process pinned to fewer cores than the machine has would
// only crowd its threads onto them.
inline unsigned machine_cores() {
#ifdef __linux__
	cpu_set_t allowed;
	CPU_ZERO(&allowed);
	if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0) {
		return std::max(1, CPU_COUNT(&allowed));
	}
#endif
	return std::max(1u, std::thread::hardware_concurrency());
}

// `requested` <= 0 means "as many as the machine has".
inline unsigned thread_count(int64_t requested) {
	const unsigned cores = machine_cores();
	if (requested <= 0) {
		return cores;
	}
	return static_cast<unsigned>(std::min<int64_t>(requested, cores));
}

// Starts up to `extra` threads, each running `make(i)` for i = 1 .. extra, and stops at the first
// one the system cannot create. Returns how many started; the caller is thread 0.
template <class Make>
unsigned start_threads(std::vector<std::thread> &threads, unsigned extra, Make make) {
	unsigned started = 0;
	for (unsigned i = 1; i <= extra; ++i) {
		try {
			threads.emplace_back(make(i));
		} catch (const std::system_error &) {
			break;
		}
		++started;
	}
	return started;
}

} // namespace vesk
