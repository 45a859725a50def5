#pragma once
// Splits [0, n) over the machine's cores; `body(begin, end)` runs once a slice. Work below
// `grain` items stays on the calling thread.
#include <algorithm>
#include <cstddef>
#include <exception>
#include <thread>
#include <vector>

namespace vesk::infer {

template <class F>
void parallel_for(size_t n, size_t grain, F body) {
	const size_t cores = std::max(1u, std::thread::hardware_concurrency());
	const size_t slices = std::min(cores, grain ? n / grain : n);
	if (slices <= 1) {
		if (n) {
			body(size_t(0), n);
		}
		return;
	}
	std::vector<std::thread> pool;
	std::vector<std::exception_ptr> errors(slices);
	const size_t step = (n + slices - 1) / slices;
	for (size_t s = 0; s < slices; ++s) {
		const size_t b = s * step, e = std::min(n, b + step);
		if (b >= e) {
			break;
		}
		pool.emplace_back([&, s, b, e] {
			try {
				body(b, e);
			} catch (...) {
				errors[s] = std::current_exception();
			}
		});
	}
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
