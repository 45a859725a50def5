#pragma once
// Interrupts as the library passes them on. DuckDB's Python client looks for signals while a
// statement runs; when the handler raises (KeyboardInterrupt, for Ctrl-C), it abandons its wait with
// RuntimeError("Query interrupted") whose cause is what the handler raised, and leaves the statement
// running on DuckDB's threads, so that the next statement of that connection waits for it to end.
// And while the calling thread itself runs a long task of the statement (a recursion, in a
// transaction), it never looks at all: only an interrupt of the connection from another thread
// stops it. So every statement call of the library goes through `interruptible`: on the main
// thread, a SIGINT that arrives during the call interrupts its connection from a watching thread,
// and the call raises what the signal's handler raises, after stopping what is left of the
// statement. That is no ordinary exception, so no library guard mistakes it for a failure to
// record and go on after.
#include "kelvo/common/core/python.hpp"

#include <cstdint>
#include <type_traits>
#include <utility>

namespace kelvo {

// The DuckDB connection the calling thread's statements on `con` run in, for a connection that
// wraps one; an invalid object for anything else. The proxy area installs it.
using StatementSessionFinder = nb::object (*)(nb::handle con);
void set_statement_session_finder(StatementSessionFinder finder);

// Whether `error` is DuckDB's report that a signal's handler raised while its statement ran.
bool is_interrupted_statement(const nb::python_error &error);

// A statement call on the main thread, told to the watcher for its duration: a SIGINT meanwhile
// interrupts `session` (a DuckDB connection; for anything else the call inside it that reaches
// one is watched), when Python's handler of it is the one that raises KeyboardInterrupt.
class WatchedStatement {
public:
	explicit WatchedStatement(nb::handle session);
	~WatchedStatement();
	WatchedStatement(const WatchedStatement &) = delete;
	WatchedStatement &operator=(const WatchedStatement &) = delete;
	// After the call returned: a signal that arrived meanwhile yet raised nothing raises now, as
	// its handler raises it. DuckDB's client takes an exception from the import of a module it
	// may do without for that module's absence, a KeyboardInterrupt too.
	void raise_unraised();
	// Whether the watcher interrupted the statement for a signal.
	bool fired() const {
		return fired_;
	}

private:
	friend struct StatementWatcher;
	PyObject *session_ = nullptr;
	WatchedStatement *outer_ = nullptr;
	std::uint64_t arrived_before_ = 0;
	bool armed_ = false;
	bool fired_ = false;
};

// SIGINT held back for a scope of work that must not stop half-way (writes inside the caller's open
// transaction, where DuckDB aborts the whole transaction when one of its statements is interrupted):
// on the main thread, while Python's handler of it is the one that raises KeyboardInterrupt, a
// handler that only notes the signal stands in for it. `at_release`: `release` puts Python's back and
// raises the KeyboardInterrupt when a signal came meanwhile. `between_statements`: a statement that
// ends after a signal came raises it instead, once, so the work stops at a statement's end (and can
// take back what it wrote) while the transaction stays usable. Leaving the scope otherwise puts
// Python's handler back without raising.
class HeldInterrupts {
public:
	enum class Stop { at_release, between_statements };
	explicit HeldInterrupts(Stop stop = Stop::at_release);
	~HeldInterrupts();
	HeldInterrupts(const HeldInterrupts &) = delete;
	HeldInterrupts &operator=(const HeldInterrupts &) = delete;
	void release();
	// For `interruptible`, after a statement: raises when a hold between statements noted a signal.
	static void stop_between_statements();
	// Whether a hold between statements is on: an `at_release` hold inside it keeps its statements
	// together, and its `release` is where the work stops.
	static bool stopping_between_statements();

private:
	bool holding_ = false, noted_ = false, suspended_ = false, nested_between_ = false;
};

// Stops the statement left running on `session` (a DuckDB connection or one that wraps one;
// anything else is left alone) and raises what the signal's handler raised, as it raised it.
[[noreturn]] void raise_interrupt(nb::handle session, nb::python_error &error);

// For clean-up that may not raise (a destructor's): an interrupt it met is handed back to Python's
// signal handling, which raises it at its next look, instead of going with the clean-up's failure.
void deliver_again(const nb::python_error &error);

// `call()`, an interrupt of its statement raised as the signal's handler raises it.
template <class Call>
decltype(auto) interruptible(nb::handle session, Call &&call) {
	WatchedStatement watch(session);
	auto run = [&]() -> decltype(auto) {
		try {
			return std::forward<Call>(call)();
		} catch (nb::python_error &e) {
			if (watch.fired() || is_interrupted_statement(e)) {
				raise_interrupt(session, e);
			}
			throw;
		}
	};
	if constexpr (std::is_void_v<std::invoke_result_t<Call>>) {
		run();
		watch.raise_unraised();
		HeldInterrupts::stop_between_statements();
	} else {
		auto result = run();
		watch.raise_unraised();
		HeldInterrupts::stop_between_statements();
		return result;
	}
}

// For loops that run long without calling into Python: runs the handlers of signals that arrived
// meanwhile, and raises what one raised. Only the main thread runs handlers, so elsewhere it costs
// next to nothing.
void check_interrupt();

// What a signal's handler raised while C++ code that must not raise ran (a callback a library calls,
// which tells its caller to stop instead): taken out of the interpreter, to raise once the caller
// stopped.
class PendingInterrupt {
public:
	// Runs the handlers of signals that arrived; true when one raised, and then holds what it raised.
	bool check();
	bool pending() const {
		return exc_.is_valid();
	}
	// Raises what was held, when anything was.
	void raise_if_pending();

private:
	nb::object exc_;
};

} // namespace kelvo
