/*
 * Implements the blocking side of a lock that counts its owner's entries, and its Python binding;
 * one mutex guards owner and count.
 */
#include "kelvo/core/reentrant_lock.hpp"

#include "kelvo/core/errors.hpp"

#include <chrono>

namespace kelvo {

// Waits for a count of zero, so a thread already holding the lock must not come here: it would
// wait on itself. A negative timeout waits without limit.
bool ReentrantLock::wait(std::thread::id me, double timeout) {
	auto wait = [&] {
		std::unique_lock<std::mutex> guard(mutex_);
		auto free = [&] { return count_ == 0; };
		++waiting_;
		bool taken = true;
		if (timeout < 0) {
			released_.wait(guard, free);
		} else {
			taken = released_.wait_for(guard, std::chrono::duration<double>(timeout), free);
		}
		--waiting_;
		if (taken) {
			owner_ = me;
			count_ = 1;
		}
		return taken;
	};
	// The GIL is dropped while blocking, since the owner may need it to reach its release.
	if (PyGILState_Check()) {
		nb::gil_scoped_release unlocked;
		return wait();
	}
	return wait();
}

void ReentrantLock::refuse_release() {
	raise_error(PyExc_RuntimeError, "cannot release un-acquired lock");
}

bool ReentrantLock::is_owned() const {
	std::lock_guard<std::mutex> guard(mutex_);
	return count_ > 0 && owner_ == std::this_thread::get_id();
}

int ReentrantLock::depth() const {
	std::lock_guard<std::mutex> guard(mutex_);
	return count_;
}

void bind_reentrant_lock(nb::module_ &m) {
	nb::class_<ReentrantLock>(m, "ReentrantLock")
	    .def(nb::init<>())
	    .def("acquire", &ReentrantLock::acquire, "blocking"_a = true, "timeout"_a = -1.0)
	    .def("release", &ReentrantLock::release)
	    .def("_is_owned", &ReentrantLock::is_owned)
	    .def("__enter__", [](ReentrantLock &lock) { return lock.acquire(); })
	    .def("__exit__", [](ReentrantLock &lock, nb::args) {
		    lock.release();
		    // False lets an exception raised in the with block propagate.
		    return false;
	    });
}

} // namespace kelvo
