/*
 * Turns a request into result rows and holds the helpers that algorithms share while computing.
 * run() filters the edges, answers a count straight away, checks the row and node bounds, then
 * builds a graph or takes the kept one and calls the algorithm's kernel with a Context. That
 * Context refers to run()'s own graph, sets, pool and Result, so what a kernel appends through it
 * is what run() returns. Bounds that are exceeded and unusable input end the run with an
 * EngineError instead of a partial result.
 */
#include "vesk/graph/run.hpp"

#include "vesk/common/error.hpp"
#include "vesk/graph/kernels.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace vesk::graph {

namespace {

std::string number_json(double v) {
	// JSON has no NaN or infinity, so both are written as null.
	if (!std::isfinite(v)) {
		return "null";
	}
	char buf[40];
	std::snprintf(buf, sizeof buf, "%.17g", v);
	return buf;
}

// A weight as a message shows it: the shortest text that reads back as it, or inf, -inf, NaN.
std::string weight_text(double v) {
	if (std::isnan(v)) {
		return "NaN";
	}
	if (std::isinf(v)) {
		return v < 0 ? "-inf" : "inf";
	}
	char buf[40];
	std::snprintf(buf, sizeof buf, "%.17g", v);
	// Tries the fewest digits first: 0.1 is settled at one digit. When none of 1 to 16 digits
	// reads back equal, the 17-digit text is used, which is enough for any double.
	for (int digits = 1; digits < 17; ++digits) {
		char shorter[40];
		std::snprintf(shorter, sizeof shorter, "%.*g", digits, v);
		if (std::strtod(shorter, nullptr) == v) {
			return shorter;
		}
	}
	return buf;
}

std::string count_text(double v) {
	char buf[40];
	std::snprintf(buf, sizeof buf, "%.0f", v);
	return buf;
}

// Whether each row of the algorithm is a node and its value: a row per node, or per node of `of`.
bool per_node_answer(const Algorithm &a) {
	return a.columns.size() == 2 && a.columns[0].column == Column::Node && a.columns[1].column != Column::Node;
}

// The edges' count as the graph would hold them: each edge, or each pair once with an aggregator.
int64_t edge_count(std::vector<Edge> &edges, const Options &o) {
	if (o.aggregator == Aggregator::None) {
		return static_cast<int64_t>(edges.size());
	}
	std::vector<uint64_t> pairs;
	pairs.reserve(edges.size());
	for (const auto &e : edges) {
		// Undirected, the smaller end goes first, so 3-1 and 1-3 pack into the same 64-bit key and
		// count once.
		const uint32_t a = o.directed ? e.a : std::min(e.a, e.b), b = o.directed ? e.b : std::max(e.a, e.b);
		pairs.push_back(static_cast<uint64_t>(a) << 32 | b);
	}
	std::sort(pairs.begin(), pairs.end());
	return static_cast<int64_t>(std::unique(pairs.begin(), pairs.end()) - pairs.begin());
}

std::string string_json(const std::string &s) {
	std::string out = "\"";
	for (unsigned char ch : s) {
		if (ch == '"' || ch == '\\') {
			out += '\\';
			out += static_cast<char>(ch);
		} else if (ch < 0x20) {
			char buf[8];
			std::snprintf(buf, sizeof buf, "\\u%04x", ch);
			out += buf;
		} else {
			out += static_cast<char>(ch);
		}
	}
	return out + "\"";
}

} // namespace

bool runs_at_once(const Request &request) {
	constexpr uint64_t kAtOnce = 2'000'000;
	const Graph *g = request.graph.get();
	if (!g || g->nodes() + g->out().ends.size() + g->in().ends.size() > kAtOnce) {
		return false;
	}
	const Algorithm &a = *request.algorithm;
	if (a.linear) {
		return true;
	}
	if (a.one_source_linear) {
		// One search per source: a given from_ of one member is one search.
		const auto &from = request.sets[static_cast<int>(NodeSet::From)];
		// A from_ of {7, 7} is one search and {7, 9} is not. An empty one also passes, and front()
		// is then never called.
		return request.options.has(NodeSet::From) &&
		       std::all_of(from.begin(), from.end(), [&](uint32_t v) { return v == from.front(); });
	}
	return false;
}

std::string Diagnostics::json() const {
	std::string out = "{\"algorithm\": " + string_json(algorithm);
	// A negative iteration count, level count or residual is left out of the text.
	if (iterations >= 0) {
		out += ", \"iterations\": " + std::to_string(iterations);
	}
	if (levels >= 0) {
		out += ", \"levels\": " + std::to_string(levels);
	}
	if (residual >= 0) {
		out += ", \"residual\": " + number_json(residual);
	}
	if (!pivots.empty()) {
		out += ", \"pivots\": [";
		for (size_t i = 0; i < pivots.size(); ++i) {
			out += (i ? ", " : "") + std::to_string(pivots[i]);
		}
		out += "]";
	}
	out += std::string(", \"graph\": ") + (kept_graph ? "\"kept\"" : "\"built\"");
	return out + ", \"threads\": " + std::to_string(threads) + ", \"seconds\": " + number_json(seconds) + "}";
}

std::string missing_weight_message(const Algorithm &algorithm, const std::string &edge_concept) {
	return "vesk_graph: " + std::string(algorithm.name) + " over the edges of '" + edge_concept +
	       "': an edge has no weight, and the graph is weighted";
}

std::string Context::message(const std::string &what) const {
	return "vesk_graph: " + std::string(algorithm.name) + " over the edges of '" + options.edge_concept + "': " + what;
}

void Context::fail(const std::string &what) const {
	throw EngineError(message(what));
}

void Context::take_rows(size_t n, const char *narrowing) {
	// fetch_add returns the total before this call, so concurrent callers each see their own share
	// counted: with a bound of 100 and 90 taken, asking for 20 gives 110 and fails.
	if (rows_taken.fetch_add(n) + n > limits.max_rows) {
		fail("it would give more than " + std::to_string(limits.max_rows) + " rows; " + narrowing);
	}
}

void Context::require_nonnegative_weights() const {
	for (const auto &e : g.edges()) {
		if (e.w < 0) {
			fail("an edge weighs " + weight_text(e.w) + ", and the algorithm takes no negative weights");
		}
	}
}

void Context::spend(double work, const char *lower) {
	// An iteration also costs its start and its sums: a tiny graph's iterations count that much.
	constexpr double kIterationCost = 10'000;
	// With work of 5 per iteration each call adds 10,005, so a limit of 1,000,000 lets 99
	// iterations run and refuses the 100th before it starts.
	iteration_work += work + kIterationCost;
	if (iteration_work > limits.max_iteration_work) {
		fail("its iterations would visit more than " + count_text(limits.max_iteration_work) +
		     " nodes and arcs; lower " + lower);
	}
}

// Each row adds one entry to the node column and one to the vector of its value's type, which
// keeps them in step. Nothing is locked or reserved here, so calls must not overlap between
// threads.
void Context::node_value(uint32_t v, int64_t i) {
	out.nodes[0].push_back(v);
	out.integers.push_back(i);
	++out.rows;
}

void Context::node_value(uint32_t v, double x) {
	out.nodes[0].push_back(v);
	out.reals.push_back(x);
	++out.rows;
}

void Context::single(int64_t i) {
	out.integers.push_back(i);
	++out.rows;
}

void Context::single(double x) {
	out.reals.push_back(x);
	++out.rows;
}

void Context::single_truth(bool t) {
	out.truths.push_back(t);
	++out.rows;
}

// Labels follow first appearance: communities 5, 2, 5, 0 become 0, 1, 0, 2. All nodes are labelled
// before per_node_rows() applies `of`, so narrowing the output does not change a node's label.
void community_rows(Context &c, const std::vector<uint32_t> &community) {
	std::vector<int64_t> label(c.g.nodes(), -1), first(community.size() + 1, -1);
	int64_t next = 0;
	for (uint32_t v = 0; v < c.g.nodes(); ++v) {
		uint32_t k = community[v];
		if (k >= first.size()) {
			first.resize(k + 1, -1);
		}
		if (first[k] < 0) {
			first[k] = next++;
		}
		label[v] = first[k];
	}
	per_node_rows(c, label);
}

uint64_t Random::next() {
	// splitmix64
	uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
	z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
	z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
	return z ^ (z >> 31);
}

// `bound` must not be 0, since it is a divisor. `limit` is a multiple of it: for 10, the draws
// ending in 610 to 615 at the very top of the range are redrawn, as they would favour 0 to 5.
uint64_t Random::below(uint64_t bound) {
	// Rejection keeps every value equally likely.
	const uint64_t limit = UINT64_MAX - UINT64_MAX % bound;
	uint64_t x;
	do {
		x = next();
	} while (x >= limit);
	return x % bound;
}

double Random::unit() {
	// The shift leaves 53 bits, which a double holds exactly, so the largest result is 1 - 2^-53
	// and never rounds up to 1.
	return static_cast<double>(next() >> 11) * 0x1.0p-53;
}

PairScope pair_scope(const Context &c) {
	const uint32_t n = c.g.nodes();
	const Set &full = c.set(NodeSet::Full), &from = c.set(NodeSet::From), &to = c.set(NodeSet::To),
	          &between = c.set(NodeSet::Between);
	PairScope scope;
	scope.all_pairs = full.given;
	scope.targets.assign(n, 0);
	for (uint32_t v = 0; v < n; ++v) {
		// Full and between restrict both ends of a pair, from_ only the first and to only the
		// second. A set that was not given holds every node, so without any set all nodes are both
		// sources and targets.
		bool base = full.holds(v) && between.holds(v);
		if (base && from.holds(v)) {
			scope.sources.push_back(v);
		}
		scope.targets[v] = base && to.holds(v);
	}
	return scope;
}

Result run(Request request, Diagnostics *diagnostics, std::shared_ptr<const Graph> *built) {
	const auto started = std::chrono::steady_clock::now();
	const Algorithm &algorithm = *request.algorithm;
	const Options &o = request.options;
	Result out;
	out.columns = algorithm.columns;
	const uint32_t n = request.nodes;
	auto refuse = [&](const std::string &what) {
		throw EngineError("vesk_graph: " + std::string(algorithm.name) + " over the edges of '" + o.edge_concept +
		                  "': " + what);
	};
	std::vector<Edge> edges;
	edges.reserve(request.edges.size());
	for (const auto &e : request.edges) {
		// This comes before the NaN check, so an edge that is dropped cannot refuse the run by its
		// weight.
		if (e.a >= n || e.b >= n) {
			continue; // an end that is no node
		}
		if (o.weighted && std::isnan(e.w)) {
			refuse("an edge weighs NaN, and the graph is weighted");
		}
		edges.push_back(e);
	}
	request.edges.clear();
	request.edges.shrink_to_fit();
	const Shape shape{o.directed, o.weighted, o.aggregator};
	std::shared_ptr<const Graph> kept = std::move(request.graph);
	// With a kept graph the filtered edges are not used any further; its own edges answer, so its
	// node count and shape have to match the request.
	if (kept) {
		const Shape &s = kept->shape();
		if (kept->nodes() != n || s.directed != shape.directed || s.weighted != shape.weighted ||
		    s.aggregator != shape.aggregator) {
			throw EngineError("vesk_graph: " + std::string(algorithm.name) + " over the edges of '" + o.edge_concept +
			                  "': the graph kept for it is of another shape");
		}
	}
	// Counts hold no node; a kept graph holds its edges merged as the count counts them.
	if (algorithm.count) {
		// A count returns before the row and node bounds below, so neither applies to it.
		const int64_t edge_total = kept ? static_cast<int64_t>(kept->edges().size()) : edge_count(edges, o);
		out.integers.push_back(algorithm.count(n, edge_total));
		out.rows = 1;
		return out;
	}
	if (per_node_answer(algorithm)) {
		size_t rows = n;
		if (o.has(NodeSet::Of)) {
			auto &of = request.sets[static_cast<int>(NodeSet::Of)];
			// Counts the rows `of` will really give: with n = 5, {2, 2, 9} gives one. Doing it
			// here refuses an oversized answer before the graph is built.
			std::sort(of.begin(), of.end());
			of.erase(std::unique(of.begin(), of.end()), of.end());
			rows = static_cast<size_t>(std::count_if(of.begin(), of.end(), [&](uint32_t v) { return v < n; }));
		}
		if (rows > request.limits.max_rows) {
			const bool narrows = find_parameter(algorithm, "of") != nullptr;
			refuse("it would give more than " + std::to_string(request.limits.max_rows) + " rows, one per node" +
			       (narrows ? "; restrict it with of" : ""));
		}
	}
	if (n > request.limits.max_nodes) {
		refuse("the graph has " + std::to_string(n) + " nodes, more than the " +
		       std::to_string(request.limits.max_nodes) + " a run holds");
	}
	Set sets[kNodeSets];
	for (int s = 0; s < kNodeSets; ++s) {
		sets[s].given = o.sets[s];
		if (!sets[s].given) {
			continue;
		}
		// Marking members first drops duplicates and numbers that are no node, and the scan by
		// node then yields `nodes` in ascending order.
		sets[s].member.assign(n, 0);
		for (uint32_t v : request.sets[s]) {
			if (v < n) {
				sets[s].member[v] = 1;
			}
		}
		for (uint32_t v = 0; v < n; ++v) {
			if (sets[s].member[v]) {
				sets[s].nodes.push_back(v);
			}
		}
	}
	Pool pool(request.limits.threads, request.stop);
	const bool reused = kept != nullptr;
	if (!kept) {
		kept = std::make_shared<const Graph>(n, std::move(edges), shape, pool);
	}
	// Handed over before the kernel runs, so the caller has the graph even when the kernel throws.
	if (built) {
		*built = kept;
	}
	const Graph &g = *kept;
	Diagnostics diag;
	diag.algorithm = algorithm.name;
	diag.threads = pool.threads();
	diag.kept_graph = reused;
	Context c{g, algorithm, o, request.limits, pool, sets, out, diagnostics ? &diag : nullptr};
	algorithm.kernel(c);
	// A stop asked for after the kernel's last check still ends in Stopped, and `diagnostics` is
	// then left untouched.
	pool.check_stop();
	if (diagnostics) {
		diag.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
		*diagnostics = std::move(diag);
	}
	return out;
}

} // namespace vesk::graph
