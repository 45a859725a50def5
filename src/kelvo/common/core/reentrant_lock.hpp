#pragma once
#include "kelvo/common/core/python.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace kelvo {

// A re-entrant lock shared by Python and C++ code. A thread that must wait releases the GIL
// first, so a holder that needs the GIL to finish can always do so.
//
// Every statement takes and leaves it: a free lock, or one the thread holds, is taken with one
// atomic exchange and no mutex, and left the same way while nobody waits. Only a thread that finds
// it held by another goes to the mutex and the condition variable.
class ReentrantLock {
public:
	// timeout < 0 waits without limit. Returns whether the lock is now held.
	bool acquire(bool blocking = true, double timeout = -1.0) {
		auto me = std::this_thread::get_id();
		if (owner_.load(std::memory_order_relaxed) == me) {
			++count_; // only the owner reads or writes the count
			return true;
		}
		std::thread::id free{};
		if (owner_.compare_exchange_strong(free, me, std::memory_order_acquire, std::memory_order_relaxed)) {
			count_ = 1;
			return true;
		}
		if (!blocking) {
			return false;
		}
		return wait(me, timeout);
	}
	void release() {
		if (owner_.load(std::memory_order_relaxed) != std::this_thread::get_id() || count_ == 0) {
			refuse_release();
		}
		if (--count_ > 0) {
			return;
		}
		// Sequentially consistent with the waiter's count and its look at the owner: either the
		// waiter sees the lock free, or this sees the waiter and wakes it.
		owner_.store(std::thread::id{}, std::memory_order_seq_cst);
		if (waiting_.load(std::memory_order_seq_cst) > 0) {
			wake();
		}
	}
	bool is_owned() const {
		return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id() && count_ > 0;
	}
	// How often the calling thread holds it (0: not at all).
	int depth() const;

private:
	bool wait(std::thread::id me, double timeout);
	void wake();
	[[noreturn]] static void refuse_release();

	// What every take and leave reads, side by side at the start.
	std::atomic<std::thread::id> owner_{};
	int count_ = 0;                // the owner's depth: read and written by the owner alone
	std::atomic<int> waiting_ = 0; // threads in wait(), changed under mutex_
	std::mutex mutex_;
	std::condition_variable released_;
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
