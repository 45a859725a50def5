/*
 * Keeps one mark per thread that tells whether a read-only run is open. Opening a run or stepping
 * outside one saves the old mark for putting back, so these must nest and close on the same
 * thread.
 */
#include "kelvo/common/state/read_only_run.hpp"

#include <atomic>

namespace kelvo {

namespace {

thread_local std::uint64_t open_run = 0;
std::atomic<std::uint64_t> last_mark{0};

} // namespace

std::uint64_t read_only_run() {
	return open_run;
}

ReadOnlyRunState begin_read_only_run() {
	ReadOnlyRunState state{open_run, open_run};
	if (open_run == 0) {
		// `fetch_add` gives the value before the addition, so the first mark is 1 and 0 stays free
		// to mean no run.
		state.mark = last_mark.fetch_add(1, std::memory_order_relaxed) + 1;
		open_run = state.mark;
	}
	return state;
}

void end_read_only_run(const ReadOnlyRunState &state) {
	open_run = state.previous;
}

OutsideReadOnlyRun::OutsideReadOnlyRun() : held_(open_run) {
	open_run = 0;
}

OutsideReadOnlyRun::~OutsideReadOnlyRun() {
	open_run = held_;
}

} // namespace kelvo
