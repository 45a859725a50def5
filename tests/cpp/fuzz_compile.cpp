// Mutates the compile cases' node texts and compiles each mutation on both roads: every one must
// compile or be refused with an engine error. Half the mutations edit bytes; the other half edit
// the tree (a subtree grafted from another case, a child dropped, repeated or moved, a node given
// another kind or wrapped in an aggregate, a PER key, a negation or a grouping section) and write
// it back, so that well-formed texts reach the compiler's later stages in shapes no case has. Run
// under the sanitizer build too, where a crash, an overflow or undefined behaviour ends the run.
// VESK_FUZZ_MUTATIONS sets the count; VESK_FUZZ_SEED moves the seeds.
#include "example_catalog.hpp"
#include "vesk/common/error.hpp"
#include "vesk/compile/compile.hpp"
#include "vesk/nodetext/parse.hpp"
#include "vesk/nodetext/write.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using vesk::nodetext::Node;

// Every node of a tree, parents before their children.
template <class N>
std::vector<N *> nodes_of(N &root) {
	std::vector<N *> out{&root};
	for (size_t i = 0; i < out.size(); ++i) {
		for (auto &c : out[i]->children) {
			out.push_back(&c);
		}
	}
	return out;
}

constexpr char kBytes[] = "[],%0123456789aAzZ_ :'\"-\x01\x80\xff";

std::string byte_mutation(std::string text, const std::vector<std::string> &texts, std::mt19937_64 &rng) {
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
			const auto &other = texts[rng() % texts.size()];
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
	return text;
}

// A node of the kinds that stand in queries, a child one of the corpus's subtrees.
Node wrapper(std::mt19937_64 &rng, Node child) {
	using vesk::nodetext::Kind;
	static const std::vector<std::pair<Kind, const char *>> kinds = {{Kind::FUNCTION_CALL, "count"},
	                                                                 {Kind::FUNCTION_CALL, "sum"},
	                                                                 {Kind::FUNCTION_CALL, "NOT"},
	                                                                 {Kind::FUNCTION_CALL, "max"},
	                                                                 {Kind::FUNCTION_CALL, "abs"},
	                                                                 {Kind::GROUP_BY, ""},
	                                                                 {Kind::FILTERS, ""},
	                                                                 {Kind::LIST, ""},
	                                                                 {Kind::OPERATION, "="},
	                                                                 {Kind::COLUMN, "name"}};
	auto [kind, name] = kinds[rng() % kinds.size()];
	Node w(kind, vesk::nodetext::token(name), kind == Kind::COLUMN ? "p" : "");
	w.comma = kind != Kind::COLUMN;
	w.children.push_back(std::move(child));
	return w;
}

// One edit of the tree of `text`, written back; nullopt when the text does not read or the edit
// leaves a tree no text holds.
std::optional<std::string> tree_mutation(const std::string &text, const std::vector<Node> &corpus,
                                         std::mt19937_64 &rng) {
	Node root;
	try {
		root = vesk::nodetext::parse_node_text(text);
	} catch (const vesk::EngineError &) {
		return std::nullopt;
	}
	int edits = 1 + static_cast<int>(rng() % 3);
	for (int e = 0; e < edits; ++e) {
		auto all = nodes_of(root);
		Node &at = *all[rng() % all.size()];
		const Node &donor_root = corpus[rng() % corpus.size()];
		auto donors = nodes_of(donor_root);
		const Node &donor = *donors[rng() % donors.size()];
		switch (rng() % 7) {
		case 0: // graft in place of a child
			if (!at.children.empty()) {
				at.children[rng() % at.children.size()] = donor;
			}
			break;
		case 1: // a new child
			at.children.insert(at.children.begin() + static_cast<long>(rng() % (at.children.size() + 1)), donor);
			at.comma = true;
			break;
		case 2: // drop a child
			if (!at.children.empty()) {
				at.children.erase(at.children.begin() + static_cast<long>(rng() % at.children.size()));
			}
			break;
		case 3: // repeat a child
			if (!at.children.empty()) {
				Node copy = at.children[rng() % at.children.size()];
				at.children.push_back(std::move(copy));
			}
			break;
		case 4: // swap two children
			if (at.children.size() > 1) {
				std::swap(at.children[rng() % at.children.size()], at.children[rng() % at.children.size()]);
			}
			break;
		case 5: // another kind that stands in queries
			at.kind = static_cast<int>(rng() % 18);
			break;
		default: // wrapped: under an aggregate, a PER key, a negation, a grouping section, a column
			if (!at.children.empty()) {
				auto &c = at.children[rng() % at.children.size()];
				c = wrapper(rng, std::move(c));
			}
			break;
		}
	}
	try {
		return vesk::nodetext::write_node_text(root);
	} catch (const vesk::EngineError &) {
		return std::nullopt;
	}
}

} // namespace

int main() {
	using namespace vesk;
	const auto catalog = cases::example_catalog();
	std::vector<std::string> texts;
	for (const char *file : {VESK_TEST_DATA "/compile_case_node_texts.tsv", VESK_TEST_DATA "/fuzz_node_texts.tsv"}) {
		for (auto &c : cases::case_texts(file)) {
			// Small texts keep the run fast; the deep nesting case is read by the unit tests.
			if (c.text.size() <= 4096) {
				texts.push_back(std::move(c.text));
			}
		}
	}
	std::vector<Node> corpus;
	for (const auto &t : texts) {
		try {
			corpus.push_back(nodetext::parse_node_text(t));
		} catch (const EngineError &) {
		}
	}
	if (texts.empty() || corpus.empty()) {
		std::fprintf(stderr, "no case texts\n");
		return 1;
	}
	long mutations = 1'000'000;
	if (const char *n = std::getenv("VESK_FUZZ_MUTATIONS")) {
		mutations = std::atol(n);
	}
	uint64_t seed = 20240611;
	if (const char *s = std::getenv("VESK_FUZZ_SEED")) {
		seed = std::strtoull(s, nullptr, 10);
	}
	auto start = std::chrono::steady_clock::now();
	// Two workers (the machines that run this have two cores at least), each its own seed.
	constexpr int kWorkers = 2;
	std::vector<long> compiled(kWorkers), refused(kWorkers), unwritten(kWorkers);
	std::vector<int> failed(kWorkers);
	auto work = [&](int w) {
		std::mt19937_64 rng(seed * kWorkers + static_cast<uint64_t>(w));
		for (long i = w; i < mutations; i += kWorkers) {
			const std::string &base = texts[rng() % texts.size()];
			std::string text;
			if (rng() % 2) {
				text = byte_mutation(base, texts, rng);
			} else if (auto edited = tree_mutation(base, corpus, rng)) {
				text = std::move(*edited);
			} else {
				++unwritten[w];
				continue;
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
	std::printf("%ld mutations in %.1f s: %ld compiles, %ld refusals, %ld tree edits no text holds\n", mutations,
	            seconds, compiled[0] + compiled[1], refused[0] + refused[1], unwritten[0] + unwritten[1]);
	return failed[0] || failed[1] ? 1 : 0;
}
