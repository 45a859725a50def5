/*
 * Holds the contended paths of the lock, and its Python binding. A thread that finds another owner
 * counts itself in waiting_ and sleeps on released_ until a compare-exchange makes it the owner.
 */
#include "kelvo/common/core/reentrant_lock.hpp"

#include "kelvo/common/core/errors.hpp"

#include <chrono>

namespace kelvo {

bool ReentrantLock::wait(std::thread::id me, double timeout) {
	auto wait = [&] {
		std::unique_lock<std::mutex> guard(mutex_);
		waiting_.fetch_add(1, std::memory_order_seq_cst);
		// The predicate itself takes the lock, so a woken thread that loses the race to a newcomer
		// simply sleeps again.
		auto take = [&] {
			std::thread::id free{};
			return owner_.compare_exchange_strong(free, me, std::memory_order_seq_cst);
		};
		bool taken = true;
		if (timeout < 0) {
			released_.wait(guard, take);
		} else {
			taken = released_.wait_for(guard, std::chrono::duration<double>(timeout), take);
		}
		waiting_.fetch_sub(1, std::memory_order_seq_cst);
		if (taken) {
			count_ = 1;
		}
		return taken;
	};
	// The GIL can be released only by a thread that has it. It is taken back after the inner wait
	// has left mutex_, so no thread waits for the GIL while holding that mutex.
	if (PyGILState_Check()) {
		nb::gil_scoped_release unlocked;
		return wait();
	}
	return wait();
}

void ReentrantLock::wake() {
	// Taken and left so that a waiter between its look at the owner and its sleep is asleep now.
	{
		std::lock_guard<std::mutex> guard(mutex_);
	}
	released_.notify_one();
}

void ReentrantLock::refuse_release() {
	raise_error(PyExc_RuntimeError, "cannot release un-acquired lock");
}

int ReentrantLock::depth() const {
	return is_owned() ? count_ : 0;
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
