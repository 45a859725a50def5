#include "vesk/graph/pool.hpp"

#include "vesk/common/threads.hpp"

#include <algorithm>

namespace vesk::graph {

Pool::Pool(unsigned threads, const std::atomic<bool> *stop) : wanted_(thread_count(threads)), stop_asked_(stop) {
}

Pool::~Pool() {
	{
		std::lock_guard<std::mutex> lock(mutex_);
		stop_ = true;
	}
	wake_.notify_all();
	for (auto &t : workers_) {
		t.join();
	}
}

bool Pool::halted() const {
	return error_ || (stop_asked_ && stop_asked_->load(std::memory_order_relaxed));
}

void Pool::drain(unsigned id) {
	while (true) {
		size_t begin;
		{
			std::lock_guard<std::mutex> lock(mutex_);
			if (next_ >= n_ || halted()) {
				return;
			}
			begin = next_;
			next_ = std::min(n_, next_ + grain_);
		}
		const size_t end = std::min(n_, begin + grain_);
		try {
			(*task_)(begin, end, id);
			if (merge_) {
				std::unique_lock<std::mutex> lock(mutex_);
				// Chunks are handed out in order, so the one before this is taken or being run.
				merged_.wait(lock, [&] { return next_merge_ == begin || halted(); });
				if (halted()) {
					lock.unlock();
					merged_.notify_all(); // the chunks after this one wait for it in vain
					return;
				}
				lock.unlock();
				(*merge_)(begin, end, id);
				lock.lock();
				next_merge_ = end;
				lock.unlock();
				merged_.notify_all();
			}
		} catch (...) {
			{
				std::lock_guard<std::mutex> lock(mutex_);
				if (!error_) {
					error_ = std::current_exception();
				}
			}
			merged_.notify_all();
			return;
		}
	}
}

void Pool::work(unsigned id) {
	unsigned long seen = 0;
	while (true) {
		{
			std::unique_lock<std::mutex> lock(mutex_);
			wake_.wait(lock, [&] { return stop_ || generation_ != seen; });
			if (stop_) {
				return;
			}
			seen = generation_;
			++busy_;
		}
		drain(id);
		{
			std::lock_guard<std::mutex> lock(mutex_);
			--busy_;
		}
		done_.notify_all();
	}
}

void Pool::run(size_t n, size_t grain, const std::function<void(size_t, size_t, unsigned)> &task) {
	run_ordered(n, grain, task, nullptr);
}

void Pool::run_ordered(size_t n, size_t grain, const std::function<void(size_t, size_t, unsigned)> &task,
                       const std::function<void(size_t, size_t, unsigned)> &merge) {
	check_stop();
	if (n == 0) {
		return;
	}
	grain = std::max<size_t>(grain, 1);
	if (!started_ && wanted_ > 1 && n > grain) {
		start_threads(workers_, wanted_ - 1, [this](unsigned i) { return [this, i] { work(i); }; });
		started_ = true;
	}
	if (workers_.empty() || n <= grain) {
		// The same chunks as on many threads, so sums taken chunk by chunk do not change.
		for (size_t begin = 0; begin < n; begin += grain) {
			check_stop();
			const size_t end = std::min(n, begin + grain);
			task(begin, end, 0);
			if (merge) {
				merge(begin, end, 0);
			}
		}
		return;
	}
	{
		std::lock_guard<std::mutex> lock(mutex_);
		task_ = &task;
		merge_ = merge ? &merge : nullptr;
		n_ = n;
		grain_ = grain;
		next_ = 0;
		next_merge_ = 0;
		error_ = nullptr;
		++generation_;
	}
	wake_.notify_all();
	drain(0);
	std::exception_ptr error;
	{
		std::unique_lock<std::mutex> lock(mutex_);
		// Every worker that woke for this generation has left drain(); one still asleep finds
		// nothing left when it wakes.
		done_.wait(lock, [&] { return busy_ == 0; });
		next_ = n_;
		task_ = merge_ = nullptr;
		error = error_;
	}
	if (error) {
		std::rethrow_exception(error);
	}
	check_stop();
}

} // namespace vesk::graph
