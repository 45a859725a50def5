#include "kelvo/common/state/declaration_serial.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <thread>
#include <vector>

// Declarations made on several threads at once each take a number of their own, and the count
// afterwards is the last of them.
TEST(KelvoDeclarationSerial, HandsOutDistinctNumbersAcrossThreads) {
	std::uint64_t before = kelvo::current_declaration_serial();
	constexpr int threads = 4, each = 5000;
	std::vector<std::vector<std::uint64_t>> taken(threads);
	std::vector<std::thread> workers;
	for (int t = 0; t < threads; ++t) {
		workers.emplace_back([&, t] {
			for (int i = 0; i < each; ++i) {
				taken[t].push_back(kelvo::next_declaration_serial());
			}
		});
	}
	for (auto &w : workers) {
		w.join();
	}
	std::vector<std::uint64_t> all;
	for (const auto &t : taken) {
		EXPECT_TRUE(std::is_sorted(t.begin(), t.end()));
		all.insert(all.end(), t.begin(), t.end());
	}
	std::sort(all.begin(), all.end());
	ASSERT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
	EXPECT_EQ(all.front(), before + 1);
	EXPECT_EQ(all.back(), before + threads * each);
	EXPECT_EQ(kelvo::current_declaration_serial(), all.back());
}
