#include "kelvo/common/core/thread_stop.hpp"

#include "kelvo/common/core/errors.hpp"

#include <cstdio>
#include <unistd.h>

namespace kelvo {

int raise_in_thread(unsigned long thread_id, nb::handle exc_type) {
	PyObject *exc = nullptr;
	if (!exc_type.is_none()) {
		if (!PyExceptionClass_Check(exc_type.ptr())) {
			raise_error(PyExc_TypeError, "raise_in_thread needs an exception class");
		}
		exc = exc_type.ptr();
	}
	return PyThreadState_SetAsyncExc(thread_id, exc);
}

std::int64_t resident_bytes() {
	// statm's second field is the resident set in pages; read without the host's file objects,
	// since the watchdog asks a hundred times a second.
	std::FILE *f = std::fopen("/proc/self/statm", "r");
	if (!f) {
		return -1;
	}
	long long size = 0, resident = 0;
	int read = std::fscanf(f, "%lld %lld", &size, &resident);
	std::fclose(f);
	if (read != 2) {
		return -1;
	}
	return static_cast<std::int64_t>(resident) * sysconf(_SC_PAGESIZE);
}

} // namespace kelvo
