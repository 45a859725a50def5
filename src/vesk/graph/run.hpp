#pragma once
// One run of the graph operator: an algorithm of the table over a graph given as a node count,
// edges between node numbers and the members of the node sets its parameters name; the rows it
// gives, column by column.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vesk/graph/algorithms.hpp"
#include "vesk/graph/graph.hpp"

namespace vesk::graph {

// Bounds on what one run may hold or do; past one it fails naming it, before it allocates what the
// bound keeps it from.
struct Limits {
	size_t max_rows = 10'000'000;
	// Nodes a graph may have; a count of nodes or edges is answered without building the graph.
	uint32_t max_nodes = 20'000'000;
	// Nodes and arcs the iterations of PageRank, eigenvector centrality and the community methods
	// may visit, over all their iterations and sweeps.
	double max_iteration_work = 2e10;
	// Sources times (nodes + arcs) that betweenness may visit.
	double max_betweenness_work = 2e10;
	// Breadth-first visits of nodes and arcs the exact diameter may make.
	double max_diameter_work = 2e10;
	// Up to this many nodes the diameter is exact; past it, bounds from a few sweeps.
	uint32_t exact_diameter_nodes = 50'000;
	unsigned threads = 0; // 0: the machine's cores
};

struct Request {
	const Algorithm *algorithm = nullptr;
	Options options;
	uint32_t nodes = 0;
	std::vector<Edge> edges; // between nodes 0 .. nodes-1
	// A graph built before over the same rows and of the request's shape: edges are then not read.
	std::shared_ptr<const Graph> graph;
	std::vector<uint32_t> sets[kNodeSets]; // the members of each set given (options.sets), any order
	Limits limits;
	// When set, the run checks it every few milliseconds of work and throws Stopped once it is true.
	const std::atomic<bool> *stop = nullptr;
};

// The rows: per column of the algorithm one vector, the one of its kind (node numbers from 0).
struct Result {
	std::vector<ResultColumn> columns;
	std::vector<uint32_t> nodes[3]; // the node columns, in column order
	std::vector<int64_t> integers;
	std::vector<double> reals;
	std::vector<uint8_t> truths;
	size_t rows = 0;
};

// What a run reports when its diagnostic_info flag is set.
struct Diagnostics {
	std::string algorithm;
	long iterations = -1; // sweeps, iterations or levels, as the algorithm counts them
	double residual = -1; // the last change an iteration measured
	long levels = -1;
	double seconds = 0;
	unsigned threads = 0;         // the threads the run had, the caller's included
	std::vector<uint32_t> pivots; // betweenness: the sources, as node numbers from 0
	bool kept_graph = false;      // whether the run reused a graph kept from an earlier statement
	std::string json() const;
};

// Throws EngineError, naming the algorithm and the edge concept, for a weight that is NaN on a
// weighted graph, a negative one where the algorithm needs none, a bound passed and an iteration
// that does not converge; Stopped when asked to stop. `built`, when given, gets the graph the run
// built (or was given) once it is built, also when the algorithm then fails.
Result run(Request request, Diagnostics *diagnostics, std::shared_ptr<const Graph> *built = nullptr);

// Whether a run is short enough to go on the caller's thread, where no interrupt reaches it until
// it ends: on a graph kept from an earlier statement, so nothing is built, an algorithm whose work
// is linear in the graph (a distance or reachability search from one node at most), on a graph of
// at most a few million nodes and arcs, which a run covers in milliseconds.
bool runs_at_once(const Request &request);

// The refusal of an edge without a weight on a weighted graph, as run() words it.
std::string missing_weight_message(const Algorithm &algorithm, const std::string &edge_concept);

} // namespace vesk::graph
