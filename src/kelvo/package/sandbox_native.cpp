// kelvo_duckdb.nlq._native: what the natural-language sandbox's watchdog needs of the interpreter
// and the platform beyond the host's own modules.
#include "kelvo/core/submodules.hpp"
#include "kelvo/core/thread_stop.hpp"
#include "kelvo/package/binders.hpp"

namespace kelvo {

void bind_sandbox_native(nb::module_ &) {
	nb::module_ m = submodule("kelvo_duckdb.nlq._native");
	m.def("raise_in_thread", &raise_in_thread, "thread_id"_a, "exc_type"_a.none(),
	      "Raise the exception class in the thread with that ident when it next runs Python code; None "
	      "clears one still pending. Returns the number of threads reached.");
	m.def("resident_bytes", &resident_bytes, "The process's resident set size in bytes; -1 when unknown.");
}

} // namespace kelvo
