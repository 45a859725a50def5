// Random graph calls through the whole run: every algorithm with options drawn from valid,
// extreme and malformed values, node counts from none to four thousand million, edges with ends
// that are no node and weights that are NaN, infinite, negative or huge, node sets with strangers,
// small bounds, one to four threads and runs asked to stop. Each call must answer or be refused
// with an engine error: any other exception (std::bad_alloc among them: memory taken before a
// bound) fails the run, and under the sanitizer build a crash, an overflow or undefined
// behaviour ends it. VESK_FUZZ_GRAPH_RUNS sets the count; VESK_FUZZ_SEED moves the seed.
#include "vesk/common/error.hpp"
#include "vesk/graph/pool.hpp"
#include "vesk/graph/run.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace vesk::graph;

constexpr double kInf = std::numeric_limits<double>::infinity();

template <class T>
const T &pick(const std::vector<T> &from, std::mt19937_64 &rng) {
	return from[rng() % from.size()];
}

std::string value_text(const Parameter &p, std::mt19937_64 &rng) {
	static const std::vector<std::string> odd = {"0",    "-1",   "1e15", "1e300",        "nan",
	                                             "inf",  "abc",  "",     "1.5",          "9223372036854775807",
	                                             "1e12", "-0.0", "2",    "1000000000000"};
	switch (rng() % 4) {
	case 0:
		return pick(odd, rng);
	case 1: {
		const double v = p.low + (p.high < 1e6 ? p.high - p.low : 100.0) * static_cast<double>(rng() % 1000) / 1000.0;
		return p.kind == Kind::Real ? std::to_string(v) : std::to_string(static_cast<int64_t>(v));
	}
	default:
		return p.kind == Kind::Real ? std::to_string(p.fallback) : std::to_string(static_cast<int64_t>(p.fallback));
	}
}

uint32_t node_count(std::mt19937_64 &rng) {
	switch (rng() % 40) {
	case 0:
		return 4'000'000'000u;
	case 1:
		return 50'000'000u;
	case 2:
		return std::numeric_limits<uint32_t>::max() - 1;
	case 3:
		return 0;
	case 4:
		return 200'000;
	default:
		return static_cast<uint32_t>(rng() % 120);
	}
}

double weight(std::mt19937_64 &rng) {
	static const std::vector<double> odd = {std::nan(""), kInf, -kInf, -1.0, 0.0, 1e300, -1e-300, 1e-300};
	return rng() % 10 == 0 ? pick(odd, rng) : 0.1 + static_cast<double>(rng() % 100) / 10.0;
}

Request random_request(std::mt19937_64 &rng, std::atomic<bool> &stop) {
	Request r;
	r.algorithm = &pick(algorithms(), rng);
	std::vector<std::string> texts;
	texts.push_back(option_text("directed", rng() % 2 ? "1" : "0"));
	texts.push_back(option_text("weighted", rng() % 2 ? "1" : "0"));
	static const std::vector<std::string> aggregators = {"", "sum", "max", "min", "mean", "avg"};
	texts.push_back(option_text("aggregator", pick(aggregators, rng)));
	texts.push_back(option_text("edge_concept", "E"));
	for (const auto &p : r.algorithm->parameters) {
		if (rng() % 3 == 0) {
			continue;
		}
		texts.push_back(option_text(std::string("param_") + p.name, p.kind == Kind::Set ? "s" : value_text(p, rng)));
	}
	if (rng() % 50 == 0) {
		texts.push_back(rng() % 2 ? "no equals sign" : option_text("unknown", "1"));
	}
	r.options = read_options(*r.algorithm, texts);
	r.nodes = node_count(rng);
	const uint32_t reach = r.nodes == 0 ? 4 : std::min<uint32_t>(r.nodes + 3, 130);
	const size_t edges = rng() % 4 == 0 ? 0 : rng() % 400;
	for (size_t i = 0; i < edges; ++i) {
		const uint32_t a = static_cast<uint32_t>(rng() % reach), b = static_cast<uint32_t>(rng() % reach);
		r.edges.push_back({a, rng() % 20 == 0 ? a : b, weight(rng)});
	}
	for (auto &members : r.sets) {
		for (size_t i = rng() % 6; i > 0; --i) {
			members.push_back(static_cast<uint32_t>(rng() % (reach + 2)));
		}
	}
	r.limits.max_rows = 1 + rng() % 5000;
	r.limits.max_iteration_work = 1e5 + static_cast<double>(rng() % 1'000'000);
	r.limits.max_betweenness_work = 1e6;
	r.limits.max_diameter_work = 1e6;
	r.limits.exact_diameter_nodes = static_cast<uint32_t>(rng() % 200);
	r.limits.threads = 1 + static_cast<unsigned>(rng() % 4);
	stop = rng() % 30 == 0;
	r.stop = &stop;
	return r;
}

} // namespace

int main() {
	const char *runs_text = std::getenv("VESK_FUZZ_GRAPH_RUNS");
	const char *seed_text = std::getenv("VESK_FUZZ_SEED");
	const long runs = runs_text ? std::atol(runs_text) : 4000;
	std::mt19937_64 rng(seed_text ? std::strtoull(seed_text, nullptr, 10) : 20240611);
	const auto start = std::chrono::steady_clock::now();
	long answered = 0, refused = 0;
	size_t rows = 0;
	for (long i = 0; i < runs; ++i) {
		std::atomic<bool> stop{false};
		std::string algorithm;
		try {
			Request r = random_request(rng, stop);
			algorithm = r.algorithm->name;
			Diagnostics diagnostics;
			const Result out = run(std::move(r), rng() % 2 ? &diagnostics : nullptr);
			rows += out.rows;
			++answered;
		} catch (const vesk::EngineError &) {
			++refused;
		} catch (const std::exception &e) {
			std::fprintf(stderr, "run %ld (%s): not an engine error: %s\n", i, algorithm.c_str(), e.what());
			return 1;
		}
	}
	const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
	std::printf("%ld graph runs in %.1f s: %ld answered (%zu rows), %ld refused\n", runs, seconds, answered, rows,
	            refused);
	return 0;
}
