#include "vesk/graph/pool.hpp"

#include <algorithm>

namespace vesk::graph {

Pool::Pool(unsigned threads) {
	if (threads == 0) {
		threads = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
	}
	for (unsigned i = 1; i < threads; ++i) {
		workers_.emplace_back([this, i] { work(i); });
	}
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

void Pool::drain(unsigned id) {
	while (true) {
		size_t begin;
		{
			std::lock_guard<std::mutex> lock(mutex_);
			if (next_ >= n_ || error_) {
				return;
			}
			begin = next_;
			next_ = std::min(n_, next_ + grain_);
		}
		try {
			(*task_)(begin, std::min(n_, begin + grain_), id);
		} catch (...) {
			std::lock_guard<std::mutex> lock(mutex_);
			if (!error_) {
				error_ = std::current_exception();
			}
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
	if (n == 0) {
		return;
	}
	grain = std::max<size_t>(grain, 1);
	if (workers_.empty() || n <= grain) {
		task(0, n, 0);
		return;
	}
	{
		std::lock_guard<std::mutex> lock(mutex_);
		task_ = &task;
		n_ = n;
		grain_ = grain;
		next_ = 0;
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
		task_ = nullptr;
		error = error_;
	}
	if (error) {
		std::rethrow_exception(error);
	}
}

} // namespace vesk::graph
