#pragma once
// The graph operator's algorithms as one table: the result columns each gives (the library's
// serializer writes them from this table, the compiler checks the node text against it), the
// parameters each reads, and the option text that carries a parameter to the operator.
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

struct Algorithm {
	const char *name;
	std::vector<ResultColumn> columns;
	std::vector<Parameter> parameters;
};

// The 37 algorithms, in a fixed order.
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
