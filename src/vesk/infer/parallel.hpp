#pragma once
// Splits [0, n) into one slice a thread (the machine's cores at most); `body(begin, end)` runs once
// a slice. Work below `grain` items stays on the calling thread. The threads take slices from a
// shared counter, so when the system refuses some of them the ones that started, and the calling
// thread, do all the work.
#include "vesk/common/threads.hpp"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <thread>
#include <vector>

namespace vesk::infer {

template <class F>
void parallel_for(size_t n, size_t grain, F body) {
	const size_t slices = std::min<size_t>(thread_count(0), grain ? n / grain : n);
	if (slices <= 1) {
		if (n) {
			body(size_t(0), n);
		}
		return;
	}
	const size_t step = (n + slices - 1) / slices;
	std::atomic<size_t> next{0};
	std::vector<std::exception_ptr> errors(slices);
	auto work = [&] {
		for (size_t s = next.fetch_add(1); s < slices; s = next.fetch_add(1)) {
			const size_t b = s * step, e = std::min(n, b + step);
			if (b >= e) {
				continue;
			}
			try {
				body(b, e);
			} catch (...) {
				errors[s] = std::current_exception();
			}
		}
	};
	std::vector<std::thread> pool;
	start_threads(pool, unsigned(slices - 1), [&](unsigned) { return work; });
	work();
	for (auto &t : pool) {
		t.join();
	}
	for (auto &e : errors) {
		if (e) {
			std::rethrow_exception(e);
		}
	}
}

} // namespace vesk::infer
