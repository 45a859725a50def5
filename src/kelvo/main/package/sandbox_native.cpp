// kelvo_duckdb.nlq._native: what the natural-language sandbox needs of the interpreter and the
// platform beyond the host's own modules: the watchdog's thread stop and memory reading, and the
// isolated child's confinement, and the read-only run of generated code on the model.
#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/submodules.hpp"
#include "kelvo/common/core/thread_stop.hpp"
#include "kelvo/common/state/declaration_serial.hpp"
#include "kelvo/common/state/read_only_run.hpp"
#include "kelvo/main/package/binders.hpp"
#include "kelvo/main/package/confinement.hpp"
#include "kelvo/main/package/read_only_runs.hpp"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>

namespace kelvo {

// The functions for a read-only run share two numbers. begin_read_only_run gives out both,
// end_read_only_run takes back the previous one, forget_read_only_run takes the mark, and declared
// shows which mark a declaration carries. The module argument is unused because the target module
// is named by its full path.
void bind_sandbox_native(nb::module_ &) {
	nb::module_ m = submodule("kelvo_duckdb.nlq._native");
	m.def("raise_in_thread", &raise_in_thread, "thread_id"_a, "exc_type"_a.none(),
	      "Raise the exception class in the thread with that ident when it next runs Python code; None "
	      "clears one still pending. Returns the number of threads reached.");
	m.def("resident_bytes", &resident_bytes, "The process's resident set size in bytes; -1 when unknown.");
	m.def("address_space_bytes", &address_space_bytes, "The process's address space in bytes; -1 when unknown.");
	m.def(
	    "begin_read_only_run",
	    [] {
		    ReadOnlyRunState state = begin_read_only_run();
		    // The state leaves as a plain tuple, so the Python caller has to keep both values: the
		    // first to forget the run's declarations, the second to end the run.
		    return std::make_pair(state.mark, state.previous);
	    },
	    "Opens a read-only run on this thread: until it ends, member lookups make no member, traversals record "
	    "nothing on a concept, and what the library declares carries the run's mark. Returns (mark, previous), "
	    "previous to hand to end_read_only_run.");
	// The state is rebuilt with a mark of 0, because the caller hands back only the previous
	// value.
	m.def(
	    "end_read_only_run", [](std::uint64_t previous) { end_read_only_run(ReadOnlyRunState{0, previous}); },
	    "previous"_a, "Ends this thread's read-only run, putting back what begin_read_only_run returned as previous.");
	// A mark of 0 takes nothing out, since 0 is what declarations made outside a run carry.
	m.def("forget_read_only_run", &forget_read_only_run, "model"_a, "mark"_a,
	      "Takes the concepts and members that the run with this mark declared out of the model and rebuilds the "
	      "engine's catalog when any went; the names taken out.");
	m.def(
	    "declared",
	    [](nb::handle decl) -> std::optional<std::pair<std::uint64_t, std::uint64_t>> {
		    std::optional<Declared> d = declared(decl);
		    if (!d) {
			    return std::nullopt;
		    }
		    // A declaration with serial 7 made outside a run gives (7, 0), which stays distinct
		    // from the None given for other objects.
		    return std::make_pair(d->serial, d->run);
	    },
	    "decl"_a.none(),
	    "(declaration serial, read-only run mark or 0) of a concept or member; None for anything else.");
	m.def("declaration_serial", &current_declaration_serial, "The serial of the latest declaration of the process.");
	m.def("landlock_version", &landlock_version_available,
	      "The Landlock version the kernel offers the isolated child; 0 when it has none.");
	m.def(
	    "confine_process",
	    [](std::optional<std::uint64_t> address_space_bytes, std::optional<std::uint64_t> cpu_seconds) {
		    ConfinementLimits limits{address_space_bytes, cpu_seconds};
		    // Declared outside the inner block so that the result outlives the released
		    // interpreter lock.
		    std::optional<std::string> failed;
		    {
			    // Confinement works on plain C++ values alone, so other Python threads may run
			    // meanwhile. The block must close before the error below is raised, because
			    // raising needs the lock again.
			    nb::gil_scoped_release unlocked;
			    failed = confine_process(limits);
		    }
		    if (failed) {
			    // Steps that succeeded before the failing one stay in force, so a caller that
			    // catches this error is in a partly confined process.
			    raise_error(PyExc_OSError, "could not confine the isolated child: " + *failed);
		    }
	    },
	    "address_space_bytes"_a.none(), "cpu_seconds"_a.none(),
	    "Limits this process's address space and CPU time (None: no limit), forbids core files and new "
	    "privileges, enters a Landlock domain where the kernel has one, and installs the system-call filter "
	    "(an allow-list) on every thread: no program runs, no process starts, no socket opens, no file is "
	    "opened for writing, created, renamed or removed, and no other process is traced, read or signalled "
	    "from then on. Irreversible; OSError naming the step that failed.");
}

} // namespace kelvo
