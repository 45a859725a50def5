#pragma once
#include "kelvo/core/python.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace kelvo {

// A re-entrant lock shared by Python and C++ code. A thread that must wait releases the GIL
// first, so a holder that needs the GIL to finish can always do so.
class ReentrantLock {
public:
	// timeout < 0 waits without limit. Returns whether the lock is now held.
	bool acquire(bool blocking = true, double timeout = -1.0);
	void release();
	bool is_owned() const;
	int depth() const;

private:
	mutable std::mutex mutex_;
	std::condition_variable released_;
	std::thread::id owner_{};
	int count_ = 0;
};

// RAII holder for C++ callers.
class LockHold {
public:
	explicit LockHold(ReentrantLock &lock) : lock_(lock) {
		lock_.acquire();
	}
	~LockHold() {
		lock_.release();
	}
	LockHold(const LockHold &) = delete;
	LockHold &operator=(const LockHold &) = delete;

private:
	ReentrantLock &lock_;
};

void bind_reentrant_lock(nb::module_ &m);

} // namespace kelvo
