#pragma once
// The threads of one run: started at its first range of work that has more than one chunk (a run
// on a kept graph that asks for little starts none), handed ranges of work many times (a PageRank
// iteration, a batch of sources), joined when the run ends. Chunks are fixed by `grain` alone, so a result
// summed chunk by chunk in chunk order is the same on any number of threads. The first error a
// task throws is rethrown by run(); a stop asked for ends run() with Stopped before its next chunk.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "vesk/common/error.hpp"

namespace vesk::graph {

// What a run throws once its caller asked it to stop (the statement was interrupted).
struct Stopped : EngineError {
	Stopped() : EngineError("vesk_graph: the run was stopped") {
	}
};

class Pool {
public:
	// The thread count asked for (0: the machine's cores), never more than the cores, and fewer
	// when the system refuses to start a thread; `stop`, when given, is read before every chunk.
	explicit Pool(unsigned threads = 0, const std::atomic<bool> *stop = nullptr);
	~Pool();
	Pool(const Pool &) = delete;
	Pool &operator=(const Pool &) = delete;

	// The threads a range of work may run on, the caller's included; fewer once some failed to start.
	unsigned threads() const {
		return started_ ? static_cast<unsigned>(workers_.size()) + 1 : wanted_;
	}
	// Throws Stopped when a stop was asked for.
	void check_stop() const {
		if (stop_asked_ && stop_asked_->load(std::memory_order_relaxed)) {
			throw Stopped();
		}
	}
	// Calls task(begin, end, thread) over [0, n) in chunks of `grain` ([k * grain, (k + 1) * grain)
	// and the rest), on every thread, the caller's included (thread 0), and returns when all are
	// done.
	void run(size_t n, size_t grain, const std::function<void(size_t, size_t, unsigned)> &task);
	// As run(), and then merge(begin, end, thread) for each chunk in chunk order, one at a time, on
	// the thread that ran its task: what a chunk leaves in its thread's buffers is taken before the
	// thread runs another chunk.
	void run_ordered(size_t n, size_t grain, const std::function<void(size_t, size_t, unsigned)> &task,
	                 const std::function<void(size_t, size_t, unsigned)> &merge);

private:
	void work(unsigned id);
	void drain(unsigned id);
	// Under the lock: whether the current generation should stop handing out chunks.
	bool halted() const;

	std::vector<std::thread> workers_;
	unsigned wanted_ = 1;
	bool started_ = false;
	const std::atomic<bool> *stop_asked_ = nullptr;
	std::mutex mutex_;
	std::condition_variable wake_, done_, merged_;
	const std::function<void(size_t, size_t, unsigned)> *task_ = nullptr, *merge_ = nullptr;
	size_t n_ = 0, grain_ = 1, next_ = 0, next_merge_ = 0;
	unsigned busy_ = 0;
	unsigned long generation_ = 0;
	bool stop_ = false;
	std::exception_ptr error_;
};

} // namespace vesk::graph
