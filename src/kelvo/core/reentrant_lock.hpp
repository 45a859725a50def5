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
	// timeout < 0 waits without limit. Returns whether the lock is now held. Taking a free lock or
	// one the thread holds is inline: every statement does.
	bool acquire(bool blocking = true, double timeout = -1.0) {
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
		return wait(me, timeout);
	}
	void release() {
		bool wake = false;
		{
			std::lock_guard<std::mutex> guard(mutex_);
			if (owner_ != std::this_thread::get_id() || count_ == 0) {
				refuse_release();
			}
			if (--count_ > 0) {
				return;
			}
			owner_ = std::thread::id{};
			wake = waiting_ > 0;
		}
		if (wake) {
			released_.notify_one();
		}
	}
	bool is_owned() const;
	int depth() const;

private:
	bool wait(std::thread::id me, double timeout);
	[[noreturn]] static void refuse_release();

	mutable std::mutex mutex_;
	std::condition_variable released_;
	std::thread::id owner_{};
	int count_ = 0;
	int waiting_ = 0; // threads in wait(), counted under mutex_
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
