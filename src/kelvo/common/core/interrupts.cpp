#include "kelvo/common/core/interrupts.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <string_view>
#include <thread>
#include <unistd.h>

namespace kelvo {

struct StatementWatcher {
	static void interrupt_active();
};

namespace {

// The text DuckDB's client gives the error it raises when a handler raised during a statement.
constexpr std::string_view kInterrupted = "Query interrupted";

StatementSessionFinder session_finder = nullptr;

bool finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
	return Py_IsFinalizing() != 0;
#else
	return _Py_IsFinalizing() != 0;
#endif
}

// The raised exception, taken out of the interpreter, and put back.
PyObject *take_raised() {
#if PY_VERSION_HEX >= 0x030C0000
	return PyErr_GetRaisedException();
#else
	PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
	PyErr_Fetch(&type, &value, &trace);
	PyErr_NormalizeException(&type, &value, &trace);
	if (trace) {
		PyException_SetTraceback(value, trace);
	}
	Py_XDECREF(type);
	Py_XDECREF(trace);
	return value;
#endif
}

void put_raised(PyObject *exc) {
#if PY_VERSION_HEX >= 0x030C0000
	PyErr_SetRaisedException(exc);
#else
	PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject *>(Py_TYPE(exc))), exc, PyException_GetTraceback(exc));
#endif
}

bool is_duckdb_connection(nb::handle h) {
	static PyObject *const kType = [] {
		nb::module_ duckdb = nb::module_::import_("duckdb");
		return nb::object(duckdb.attr("DuckDBPyConnection")).release().ptr();
	}();
	return PyObject_TypeCheck(h.ptr(), reinterpret_cast<PyTypeObject *>(kType)) != 0;
}

// The DuckDB connection under `con`, through the wrappers the finder knows; invalid when none.
nb::object duckdb_session(nb::handle con) {
	nb::object at = nb::borrow(con);
	for (int depth = 0; depth < 8 && at.is_valid() && !at.is_none(); ++depth) {
		if (is_duckdb_connection(at)) {
			return at;
		}
		at = session_finder ? session_finder(at) : nb::object();
	}
	return nb::object();
}

void interrupt_connection(nb::handle raw) {
	nb::object interrupt = nb::steal(PyObject_GetAttrString(raw.ptr(), "interrupt"));
	nb::object done = interrupt.is_valid() ? nb::steal(PyObject_CallNoArgs(interrupt.ptr())) : nb::object();
	if (!done.is_valid()) {
		PyErr_Clear(); // a closed connection has nothing left to stop
	}
}

// -- the watcher ----------------------------------------------------------------------------------
//
// Python's own SIGINT handler only marks the signal for the main thread's next look, which a thread
// busy inside DuckDB never takes. The handler installed in front of it also writes a byte to a pipe
// and then hands the signal on to Python's, unchanged; a thread of ours waits on the pipe and
// interrupts the statement the main thread is running. It is put back in front whenever a call finds
// Python's handler installed anew (signal.signal), and stands aside where the signal is ignored or
// left to the system.

std::atomic<int> wake_fd{-1};
// SIGINTs so far: a statement begun after one is no statement that signal was meant to stop.
std::atomic<std::uint64_t> signals_arrived{0};
std::atomic<pid_t> watching_pid{0};
std::atomic<void (*)(int)> python_handler{nullptr};
std::atomic<void (*)(int, siginfo_t *, void *)> python_action{nullptr};

// The statement the main thread runs now, innermost first; read and written under the GIL.
WatchedStatement *active = nullptr;

unsigned long main_thread_ident() {
	static const unsigned long ident = [] {
		nb::object main = nb::module_::import_("threading").attr("main_thread")();
		return nb::cast<unsigned long>(main.attr("ident"));
	}();
	return ident;
}

extern "C" void on_sigint(int sig, siginfo_t *info, void *context) {
	int saved = errno;
	signals_arrived.fetch_add(1);
	int fd = wake_fd.load(std::memory_order_relaxed);
	// A child forked from the watching process has no watcher: its byte would wake the parent's.
	if (fd >= 0 && getpid() == watching_pid.load(std::memory_order_relaxed)) {
		char byte = 'i';
		ssize_t ignored = write(fd, &byte, 1);
		(void)ignored;
	}
	errno = saved;
	if (auto action = python_action.load(std::memory_order_relaxed)) {
		action(sig, info, context);
	} else if (auto handler = python_handler.load(std::memory_order_relaxed)) {
		handler(sig);
	}
}

void watch(int fd) {
	char bytes[64];
	for (;;) {
		ssize_t n = read(fd, bytes, sizeof bytes);
		if (n < 0 && errno == EINTR) {
			continue;
		}
		if (n <= 0 || finalizing()) {
			return;
		}
		PyGILState_STATE gil = PyGILState_Ensure();
		StatementWatcher::interrupt_active();
		PyGILState_Release(gil);
	}
}

// The pipe and its thread, once per process (a forked child makes its own); false when the
// process allows neither, and then no statement is watched.
bool watcher_running() {
	pid_t pid = getpid();
	if (watching_pid.load() == pid) {
		return true;
	}
	int fds[2];
	if (pipe2(fds, O_CLOEXEC) != 0) {
		return false;
	}
	fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK); // the handler never waits
	try {
		std::thread(watch, fds[0]).detach();
	} catch (...) {
		close(fds[0]);
		close(fds[1]);
		return false;
	}
	wake_fd.store(fds[1]);
	watching_pid.store(pid);
	return true;
}

// Whether the handler stands in front of Python's, putting it there when Python's own is installed.
bool handler_in_front() {
	struct sigaction now{};
	if (sigaction(SIGINT, nullptr, &now) != 0) {
		return false;
	}
	if (now.sa_flags & SA_SIGINFO) {
		if (now.sa_sigaction == &on_sigint) {
			return true;
		}
		python_handler.store(nullptr);
		python_action.store(now.sa_sigaction);
	} else {
		if (now.sa_handler == SIG_DFL || now.sa_handler == SIG_IGN) {
			return false; // nothing of Python's would run: the signal ends the process or does nothing
		}
		python_action.store(nullptr);
		python_handler.store(now.sa_handler);
	}
	struct sigaction ours = now;
	ours.sa_sigaction = &on_sigint;
	ours.sa_flags = now.sa_flags | SA_SIGINFO;
	return sigaction(SIGINT, &ours, nullptr) == 0;
}

// Whether Python's handler of SIGINT is the one that raises KeyboardInterrupt: a program with a
// handler of its own decides for itself what a signal stops.
bool default_handler_installed() {
	static PyObject *const kGetSignal = nb::object(nb::module_::import_("signal").attr("getsignal")).release().ptr();
	static PyObject *const kDefault =
	    nb::object(nb::module_::import_("signal").attr("default_int_handler")).release().ptr();
	nb::object number = nb::int_(SIGINT);
	nb::object handler = nb::steal(PyObject_CallOneArg(kGetSignal, number.ptr()));
	if (!handler.is_valid()) {
		PyErr_Clear();
		return false;
	}
	return handler.ptr() == kDefault;
}

// The noting handler of HeldInterrupts, and whether it noted a signal; main thread only.
bool held_signal = false;
bool holding = false;
bool holding_between = false;

nb::object signal_module() {
	return nb::module_::import_("signal");
}

} // namespace

void StatementWatcher::interrupt_active() {
	WatchedStatement *w = active;
	if (!w || signals_arrived.load() <= w->arrived_before_ || !default_handler_installed()) {
		return;
	}
	w->fired_ = true;
	interrupt_connection(w->session_);
}

WatchedStatement::WatchedStatement(nb::handle session) {
	if (!session.is_valid() || PyThread_get_thread_ident() != main_thread_ident() || !is_duckdb_connection(session) ||
	    !watcher_running() || !handler_in_front()) {
		return;
	}
	session_ = session.ptr();
	arrived_before_ = signals_arrived.load();
	outer_ = active;
	active = this;
	armed_ = true;
}

WatchedStatement::~WatchedStatement() {
	if (armed_) {
		active = outer_;
	}
}

void WatchedStatement::raise_unraised() {
	if (armed_ && signals_arrived.load() > arrived_before_ && default_handler_installed()) {
		PyErr_SetInterruptEx(SIGINT);
		check_interrupt();
	}
}

void set_statement_session_finder(StatementSessionFinder finder) {
	session_finder = finder;
}

bool is_interrupted_statement(const nb::python_error &error) {
	if (!PyErr_GivenExceptionMatches(error.type().ptr(), PyExc_RuntimeError)) {
		return false;
	}
	PyObject *args = PyException_GetArgs(error.value().ptr());
	if (!args) {
		PyErr_Clear();
		return false;
	}
	nb::object held = nb::steal(args);
	if (PyTuple_GET_SIZE(args) != 1 || !PyUnicode_Check(PyTuple_GET_ITEM(args, 0))) {
		return false;
	}
	Py_ssize_t size = 0;
	const char *text = PyUnicode_AsUTF8AndSize(PyTuple_GET_ITEM(args, 0), &size);
	if (!text) {
		PyErr_Clear();
		return false;
	}
	return std::string_view(text, static_cast<size_t>(size)) == kInterrupted;
}

void raise_interrupt(nb::handle session, nb::python_error &error) {
	// Stopped first: without it the next statement on the session waits for this one to run out.
	nb::object raw = session.is_valid() ? duckdb_session(session) : nb::object();
	if (raw.is_valid()) {
		interrupt_connection(raw);
	}
	if (is_interrupted_statement(error)) {
		nb::object cause = nb::steal(PyException_GetCause(error.value().ptr()));
		if (cause.is_valid() && !cause.is_none()) {
			PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(cause.ptr())), cause.ptr());
			throw nb::python_error();
		}
	} else if (PyErr_CheckSignals() != 0) {
		// The watcher stopped the statement: the signal's handler has not run yet.
		throw nb::python_error();
	}
	PyErr_SetNone(PyExc_KeyboardInterrupt);
	throw nb::python_error();
}

HeldInterrupts::HeldInterrupts(Stop stop) {
	if (holding) {
		if (stop == Stop::at_release && holding_between) {
			holding_between = false;
			suspended_ = true;
		}
		nested_between_ = stop == Stop::between_statements && holding_between;
		return;
	}
	if (PyThread_get_thread_ident() != main_thread_ident() || !default_handler_installed()) {
		return;
	}
	static PyObject *const kNote =
	    nb::cpp_function([](nb::handle, nb::handle) { held_signal = true; }, nb::arg("signum"), nb::arg("frame").none())
	        .release()
	        .ptr();
	held_signal = false;
	// signal.signal runs the handlers of signals already there first: one that came just before the
	// hold is held all the same.
	for (int attempt = 0; attempt < 3 && !holding_; ++attempt) {
		try {
			signal_module().attr("signal")(SIGINT, nb::handle(kNote));
			holding = holding_ = true;
			holding_between = stop == Stop::between_statements;
		} catch (nb::python_error &e) {
			if (!e.matches(PyExc_KeyboardInterrupt)) {
				throw;
			}
			noted_ = true;
		}
	}
	if (noted_ && holding_between) {
		noted_ = false;
		held_signal = true;
	}
}

HeldInterrupts::~HeldInterrupts() {
	if (suspended_) {
		holding_between = true; // a signal noted meanwhile stops the outer work at its next statement's end
		return;
	}
	if (!holding_) {
		return;
	}
	holding = holding_ = holding_between = false;
	// Put back even while an exception is on its way: a failure to do so has nothing to add to it.
	nb::object restore = nb::steal(PyObject_GetAttrString(signal_module().ptr(), "signal"));
	nb::object handler = nb::steal(PyObject_GetAttrString(signal_module().ptr(), "default_int_handler"));
	nb::object number = nb::int_(SIGINT);
	if (!restore.is_valid() || !handler.is_valid() ||
	    !nb::steal(PyObject_CallFunctionObjArgs(restore.ptr(), number.ptr(), handler.ptr(), nullptr)).is_valid()) {
		PyErr_Clear();
	}
}

void HeldInterrupts::release() {
	if (nested_between_) {
		// Inside the outer hold between statements, this release is a statement's end too.
		nested_between_ = false;
		stop_between_statements();
		return;
	}
	if (suspended_) {
		suspended_ = false;
		holding_between = true;
		check_interrupt(); // a signal not yet handled is noted now
		if (held_signal) {
			held_signal = false;
			PyErr_SetNone(PyExc_KeyboardInterrupt);
			throw nb::python_error();
		}
		return;
	}
	if (holding_) {
		signal_module().attr("signal")(SIGINT, signal_module().attr("default_int_handler"));
		holding = holding_ = holding_between = false;
		noted_ = noted_ || held_signal;
		held_signal = false;
	}
	if (noted_) {
		noted_ = false;
		PyErr_SetNone(PyExc_KeyboardInterrupt);
		throw nb::python_error();
	}
}

void HeldInterrupts::stop_between_statements() {
	if (holding_between && held_signal) {
		held_signal = false;
		PyErr_SetNone(PyExc_KeyboardInterrupt);
		throw nb::python_error();
	}
}

void deliver_again(const nb::python_error &error) {
	if (PyErr_GivenExceptionMatches(error.type().ptr(), PyExc_KeyboardInterrupt)) {
		PyErr_SetInterruptEx(SIGINT);
	}
}

bool HeldInterrupts::stopping_between_statements() {
	return holding_between;
}

void check_interrupt() {
	if (PyErr_CheckSignals() != 0) {
		throw nb::python_error();
	}
}

bool PendingInterrupt::check() {
	if (exc_.is_valid()) {
		return true;
	}
	if (PyErr_CheckSignals() == 0) {
		return false;
	}
	exc_ = nb::steal(take_raised());
	return true;
}

void PendingInterrupt::raise_if_pending() {
	if (!exc_.is_valid()) {
		return;
	}
	nb::object exc = std::move(exc_);
	put_raised(exc.release().ptr());
	throw nb::python_error();
}

} // namespace kelvo
