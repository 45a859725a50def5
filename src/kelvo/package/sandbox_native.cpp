// kelvo_duckdb.nlq._native: what the natural-language sandbox needs of the interpreter and the
// platform beyond the host's own modules: the watchdog's thread stop and memory reading, and the
// isolated child's confinement.
#include "kelvo/core/errors.hpp"
#include "kelvo/core/submodules.hpp"
#include "kelvo/core/thread_stop.hpp"
#include "kelvo/package/binders.hpp"
#include "kelvo/package/confinement.hpp"

#include <nanobind/stl/optional.h>

namespace kelvo {

void bind_sandbox_native(nb::module_ &) {
	nb::module_ m = submodule("kelvo_duckdb.nlq._native");
	m.def("raise_in_thread", &raise_in_thread, "thread_id"_a, "exc_type"_a.none(),
	      "Raise the exception class in the thread with that ident when it next runs Python code; None "
	      "clears one still pending. Returns the number of threads reached.");
	m.def("resident_bytes", &resident_bytes, "The process's resident set size in bytes; -1 when unknown.");
	m.def("address_space_bytes", &address_space_bytes, "The process's address space in bytes; -1 when unknown.");
	m.def(
	    "confine_process",
	    [](std::optional<std::uint64_t> address_space_bytes, std::optional<std::uint64_t> cpu_seconds) {
		    // None arrives as an empty optional, for which confine_process skips that limit; zero
		    // is a value like any other and is applied.
		    ConfinementLimits limits{address_space_bytes, cpu_seconds};
		    // Declared outside the block so that the message outlives it and the error is raised
		    // only once the interpreter lock is held again.
		    std::optional<std::string> failed;
		    {
			    // confine_process makes no Python calls, so the lock can be let go while the
			    // limits are set and the filter is put on the other threads.
			    nb::gil_scoped_release unlocked;
			    failed = confine_process(limits);
		    }
		    // A caller that catches this error goes on in a process whose limits may already be
		    // lowered, since nothing here takes them back.
		    if (failed) {
			    raise_error(PyExc_OSError, "could not confine the isolated child: " + *failed);
		    }
	    },
	    "address_space_bytes"_a.none(), "cpu_seconds"_a.none(),
	    "Limits this process's address space and CPU time (None: no limit), forbids core files and new "
	    "privileges, and installs the system-call filter on every thread: no program runs, no socket "
	    "opens and no file is opened for writing, created, renamed or removed from then on. Irreversible; "
	    "OSError naming the step that failed.");
}

} // namespace kelvo
