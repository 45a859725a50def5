#pragma once
// The graph operator's algorithms as one table, the one author of an algorithm's facts: the result
// columns each gives (the library's compiler writes them from this table, the engine's compiler
// checks the node text against it), the parameters each reads in the order of its Graph method's
// signature, the kernel that computes it, whether its work is linear in the graph, and its Graph
// method's summary; and the option text that carries a parameter to the operator. A new algorithm
// is one row here and one kernel file.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::graph {

// What a result column holds, and the field of the operator's row that carries it.
enum class Column { Node, Integer, Float, Boolean };

// A node set a parameter names by its alias; the operator receives its members.
enum class NodeSet { Of, From, To, Between, Full };
inline constexpr int kNodeSets = 5;
// The parameter that names each set, in the order of NodeSet.
inline constexpr const char *kNodeSetParameters[kNodeSets] = {"of", "from_", "to", "between", "full"};

enum class Kind { Real, Integer, Flag, Set };

struct Parameter {
	const char *name;
	Kind kind;
	double fallback = 0;      // the value when the option is absent
	double low = 0, high = 0; // a Real's or an Integer's accepted range, both ends included
};

struct ResultColumn {
	const char *name;
	Column column;
};

struct Context;
// Computes a run's rows over its graph (kernels.hpp declares them).
using Kernel = void (*)(Context &);
// Answers a count from the node and edge counts alone, without building the graph.
using Count = int64_t (*)(int64_t nodes, int64_t edges);

struct Algorithm {
	const char *name;
	// The first line of its Graph method's docstring; none for an algorithm that no method of its
	// own calls (the diameter bounds, which Graph.diameter_range reads as a pair, in their place).
	const char *summary;
	std::vector<ResultColumn> columns;
	// In the order of the Graph method's signature: numbers by position or keyword, then flags and
	// node sets by keyword only.
	std::vector<Parameter> parameters;
	Kernel kernel = nullptr; // exactly one of kernel and count
	Count count = nullptr;
	// Work linear in the graph, so a small kept graph is answered on the calling thread; with
	// `one_source_linear`, only when its from_ names one node (one search).
	bool linear = false;
	bool one_source_linear = false;
	// The Graph method also takes keywords of no parameter, which a run ignores.
	bool open_keywords = false;
};

// The 37 algorithms, in the order of the Graph methods.
const std::vector<Algorithm> &algorithms();
const Algorithm *find_algorithm(std::string_view name);
const Parameter *find_parameter(const Algorithm &a, std::string_view name);

enum class Aggregator { None, Sum, Max, Min, Mean };

// The options of one run, read from the texts the compiler writes: the graph's shape, the edge
// concept (named in messages), which node sets were given, and the numbers and flags of the
// algorithm's parameters. Parameters it does not take are ignored.
struct Options {
	bool directed = false;
	bool weighted = false;
	Aggregator aggregator = Aggregator::None;
	std::string edge_concept;
	bool sets[kNodeSets] = {};
	// Every numeric or flag parameter of the algorithm, fallbacks included; an Integer or a Flag
	// keeps its exact value beside its real one.
	struct Value {
		double real = 0;
		int64_t whole = 0;
	};
	std::map<std::string, Value, std::less<>> values;

	// A parameter's value, its fallback when the option was absent.
	double number(std::string_view name) const;
	int64_t integer(std::string_view name) const;
	bool flag(std::string_view name) const;
	bool has(NodeSet s) const {
		return sets[static_cast<int>(s)];
	}
};

// The option text for one option of the node text: "name=value". The compiler writes every option
// of the node through it, and read_options takes them back.
std::string option_text(std::string_view name, std::string_view value);

// Reads the option texts for `algorithm`. Refuses, naming the algorithm, the option and its value:
// a text that is not "name=value", an unknown option that is no parameter ("param_" names are the
// parameters), a parameter value that is not a number (an integer where one is counted, 1 or 0 for
// a flag) or out of its range, and an aggregator that is none of sum, max, min, mean, avg.
Options read_options(const Algorithm &algorithm, std::span<const std::string> texts);

} // namespace vesk::graph
