// Mutates the compile cases' node texts and compiles each mutation on both roads: every one must
// compile or be refused with an engine error. Run under the sanitizer build too, where a crash,
// an overflow or undefined behaviour ends the run. VESK_FUZZ_MUTATIONS sets the count.
#include "example_catalog.hpp"
#include "vesk/common/error.hpp"
#include "vesk/compile/compile.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

int main() {
	using namespace vesk;
	const auto catalog = cases::example_catalog();
	auto texts = cases::case_texts(VESK_TEST_DATA "/compile_case_node_texts.tsv");
	for (auto &extra : cases::case_texts(VESK_TEST_DATA "/fuzz_node_texts.tsv")) {
		texts.push_back(std::move(extra));
	}
	if (texts.empty()) {
		std::fprintf(stderr, "no case texts\n");
		return 1;
	}
	long mutations = 1'000'000;
	if (const char *n = std::getenv("VESK_FUZZ_MUTATIONS")) {
		mutations = std::atol(n);
	}
	static constexpr char kBytes[] = "[],%0123456789aAzZ_ :'\"-\x01\x80\xff";
	auto start = std::chrono::steady_clock::now();
	// Two workers (the machines that run this have two cores at least), each its own seed.
	constexpr int kWorkers = 2;
	std::vector<long> compiled(kWorkers), refused(kWorkers);
	std::vector<int> failed(kWorkers);
	auto work = [&](int w) {
		std::mt19937_64 rng(20240611 + w);
		for (long i = w; i < mutations; i += kWorkers) {
			std::string text = texts[rng() % texts.size()].text;
			// Small texts keep the run fast; the deep nesting case is read by the unit tests.
			if (text.size() > 4096) {
				continue;
			}
			int edits = 1 + static_cast<int>(rng() % 3);
			for (int e = 0; e < edits && !text.empty(); ++e) {
				size_t at = rng() % text.size();
				switch (rng() % 5) {
				case 0:
					text[at] = kBytes[rng() % (sizeof(kBytes) - 1)];
					break;
				case 1:
					text.erase(at, 1 + rng() % 4);
					break;
				case 2:
					text.insert(at, 1, kBytes[rng() % (sizeof(kBytes) - 1)]);
					break;
				case 3: { // a span of another case's text: whole nodes land in new places
					const auto &other = texts[rng() % texts.size()].text;
					size_t from = rng() % other.size();
					text.insert(at, other.substr(from, 1 + rng() % 40));
					break;
				}
				default: { // repeat a span of its own
					size_t len = 1 + rng() % 30;
					text.insert(at, text.substr(at, len));
					break;
				}
				}
			}
			// The roads differ only in their checks of parameter markers: they take turns.
			auto road = (i / kWorkers) % 2 ? CompileRoad::Direct : CompileRoad::Compile;
			try {
				auto out = compile_node_text(text, catalog, road);
				compiled[w] += out.sql.empty() ? 0 : 1;
			} catch (const EngineError &) {
				++refused[w];
			} catch (const std::exception &e) {
				std::fprintf(stderr, "mutation %ld: not an engine error: %s\n%s\n", i, e.what(), text.c_str());
				failed[w] = 1;
				return;
			}
		}
	};
	std::vector<std::thread> workers;
	for (int w = 0; w < kWorkers; ++w) {
		workers.emplace_back(work, w);
	}
	for (auto &t : workers) {
		t.join();
	}
	double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
	std::printf("%ld mutations in %.1f s: %ld compiles, %ld refusals\n", mutations, seconds, compiled[0] + compiled[1],
	            refused[0] + refused[1]);
	return failed[0] || failed[1] ? 1 : 0;
}
