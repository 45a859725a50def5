#include "kelvo/core/reentrant_lock.hpp"

#include "kelvo/core/errors.hpp"

#include <chrono>

namespace kelvo {

bool ReentrantLock::acquire(bool blocking, double timeout) {
	auto me = std::this_thread::get_id();
	{
		std::lock_guard<std::mutex> guard(mutex_);
		if (owner_ == me) {
			++count_;
			return true;
		}
		if (count_ == 0) {
			owner_ = me;
			count_ = 1;
			return true;
		}
		if (!blocking) {
			return false;
		}
	}
	auto wait = [&] {
		std::unique_lock<std::mutex> guard(mutex_);
		auto free = [&] { return count_ == 0; };
		if (timeout < 0) {
			released_.wait(guard, free);
		} else if (!released_.wait_for(guard, std::chrono::duration<double>(timeout), free)) {
			return false;
		}
		owner_ = me;
		count_ = 1;
		return true;
	};
	if (PyGILState_Check()) {
		nb::gil_scoped_release unlocked;
		return wait();
	}
	return wait();
}

void ReentrantLock::release() {
	{
		std::lock_guard<std::mutex> guard(mutex_);
		if (owner_ != std::this_thread::get_id() || count_ == 0) {
			raise_error(PyExc_RuntimeError, "cannot release un-acquired lock");
		}
		if (--count_ > 0) {
			return;
		}
		owner_ = std::thread::id{};
	}
	released_.notify_one();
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
		    return false;
	    });
}

} // namespace kelvo
