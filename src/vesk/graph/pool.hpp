#pragma once
// The threads of one run: started once, handed ranges of work many times (a PageRank iteration,
// a batch of sources), joined when the run ends. The first error a task throws is rethrown by run().
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vesk::graph {

class Pool {
public:
	// 0 takes the machine's threads, at most 8.
	explicit Pool(unsigned threads = 0);
	~Pool();
	Pool(const Pool &) = delete;
	Pool &operator=(const Pool &) = delete;

	unsigned threads() const {
		return static_cast<unsigned>(workers_.size()) + 1;
	}
	// Calls task(begin, end, thread) over [0, n) in chunks of `grain`, on every thread, the
	// caller's included (thread 0), and returns when all are done.
	void run(size_t n, size_t grain, const std::function<void(size_t, size_t, unsigned)> &task);

private:
	void work(unsigned id);
	void drain(unsigned id);

	std::vector<std::thread> workers_;
	std::mutex mutex_;
	std::condition_variable wake_, done_;
	const std::function<void(size_t, size_t, unsigned)> *task_ = nullptr;
	size_t n_ = 0, grain_ = 1, next_ = 0;
	unsigned busy_ = 0;
	unsigned long generation_ = 0;
	bool stop_ = false;
	std::exception_ptr error_;
};

} // namespace vesk::graph
