#pragma once
// The read-only run of a thread: while generated code runs on it, the thread reads the model as it
// finds it. A member lookup makes no member, a traversal records nothing on a concept, and what the
// library declares on the thread meanwhile (a concept over a set operation's rows) carries the run's
// mark, so that the run forgets it when it ends. Other threads declare as they always do.
#include <cstdint>

namespace kelvo {

// The mark of the read-only run open on this thread; 0 when none is.
std::uint64_t read_only_run();

// Opens a run on this thread under a new mark, which it returns; a run already open stays the
// one that counts. `end_read_only_run` takes what `begin_read_only_run` left to put back.
struct ReadOnlyRunState {
	std::uint64_t mark;
	std::uint64_t previous;
};
ReadOnlyRunState begin_read_only_run();
void end_read_only_run(const ReadOnlyRunState &state);

// The model's own pending work that a statement of the run sets off (settling its rules) is not
// the run's: it runs as outside one.
class OutsideReadOnlyRun {
public:
	OutsideReadOnlyRun();
	~OutsideReadOnlyRun();
	OutsideReadOnlyRun(const OutsideReadOnlyRun &) = delete;
	OutsideReadOnlyRun &operator=(const OutsideReadOnlyRun &) = delete;

private:
	std::uint64_t held_;
};

} // namespace kelvo
