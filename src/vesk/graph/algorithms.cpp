/*
 * Holds a fixed table describing the graph algorithms a caller can name, and turns option texts
 * into checked values for one of them. Each row joins result columns, parameters with defaults and
 * bounds, and either a kernel or a simple count; several rows share one kernel. The table is built
 * on first use and then shared, and the find functions return pointers into it. read_options
 * starts from a row's defaults, lays the name=value texts over them in order, and throws on
 * malformed texts and out-of-range values. The resulting Options is read by parameter name through
 * number, integer and flag.
 */
#include "vesk/graph/algorithms.hpp"

#include "vesk/common/error.hpp"
#include "vesk/graph/kernels.hpp"

#include <charconv>
#include <cmath>
#include <limits>

namespace vesk::graph {

namespace {

constexpr double kCount = 1e15; // far beyond any count a run could use
constexpr double kSeed = 9.2e18;

// Both bounds are inclusive. The fallback is used unchecked, so it must lie within them itself.
Parameter real(const char *name, double fallback, double low, double high) {
	return {name, Kind::Real, fallback, low, high};
}
Parameter integer(const char *name, double fallback, double low, double high) {
	return {name, Kind::Integer, fallback, low, high};
}
Parameter flag(const char *name) {
	return {name, Kind::Flag, 0, 0, 1};
}
// Takes the parameter's name from kNodeSetParameters by the enum's value, so the array must keep
// the order of NodeSet. Default and bounds are left out because read_options is done with a set
// before it reads any value.
Parameter set(NodeSet s) {
	return {kNodeSetParameters[static_cast<int>(s)], Kind::Set};
}

std::vector<Parameter> pairs() {
	return {set(NodeSet::Full), set(NodeSet::From), set(NodeSet::To), set(NodeSet::Between)};
}
std::vector<Parameter> per_node() {
	return {set(NodeSet::Of)};
}
std::vector<Parameter> with(std::vector<Parameter> a, std::initializer_list<Parameter> b) {
	a.insert(a.end(), b);
	return a;
}

constexpr ResultColumn node(const char *name) {
	return {name, Column::Node};
}
constexpr ResultColumn whole(const char *name) {
	return {name, Column::Integer};
}
constexpr ResultColumn fraction(const char *name) {
	return {name, Column::Float};
}
constexpr ResultColumn truth(const char *name) {
	return {name, Column::Boolean};
}

// What a row says of its algorithm beyond its columns and parameters.
enum Trait : unsigned {
	// Bits, so that a row can join several with |; computed spreads them into the flags of the
	// Algorithm.
	kLinear = 1,       // work linear in the graph
	kOneSource = 2,    // linear when its from_ names one node
	kOpenKeywords = 4, // its Graph method takes keywords of no parameter
};

Algorithm computed(const char *name, const char *summary, std::vector<ResultColumn> columns,
                   std::vector<Parameter> parameters, Kernel kernel, unsigned traits = 0) {
	// Sets the kernel and leaves count at its default; counted does the reverse and works from the
	// numbers of nodes and edges alone.
	Algorithm a{name, summary, std::move(columns), std::move(parameters)};
	a.kernel = kernel;
	a.linear = (traits & kLinear) != 0;
	a.one_source_linear = (traits & kOneSource) != 0;
	a.open_keywords = (traits & kOpenKeywords) != 0;
	return a;
}

Algorithm counted(const char *name, const char *summary, Count count) {
	Algorithm a{name, summary, {whole("count")}, {}};
	a.count = count;
	a.linear = true;
	return a;
}

// find_algorithm takes the first row whose name matches, so names must be unique. A summary may be
// null, as for min_bound and max_bound, so whoever prints summaries has to test for it.
std::vector<Algorithm> make_algorithms() {
	const Parameter diagnostics = flag("diagnostic_info");
	const Parameter cache = flag("use_cache");
	const Parameter seed = integer("randomization_seed", 8675309, -kSeed, kSeed);
	// Shared by infomap and louvain with a default of 1; leiden builds its own max_levels with a
	// default of 100, so a change here does not reach it.
	const Parameter levels = integer("max_levels", 1, 1, kCount);
	const Parameter sweeps = integer("max_sweeps", 10, 1, kCount);
	const Parameter level_tolerance = real("level_tolerance", 0.01, 0, kCount);
	const Parameter sweep_tolerance = real("sweep_tolerance", 0.0001, 0, kCount);
	// These column lists are shared by several rows: a change to one alters the result shape of
	// every algorithm that uses it.
	const std::vector<ResultColumn> centrality = {node("node"), fraction("centrality")};
	const std::vector<ResultColumn> pair_score = {node("node_u"), node("node_v"), fraction("score")};
	const std::vector<ResultColumn> community = {node("node"), whole("community_label")};
	const std::vector<ResultColumn> triple = {node("node_a"), node("node_b"), node("node_c")};
	return {
	    counted("num_nodes", "The number of nodes", [](int64_t nodes, int64_t) { return nodes; }),
	    counted("num_edges", "The number of edges", [](int64_t, int64_t edges) { return edges; }),
	    computed("neighbor", "Each node with each of its neighbours, either way round",
		         {node("node"), node("neighbor_node")}, per_node(), neighbours, kLinear),
	    computed("inneighbor", "Each node with each node it has an edge from", {node("node"), node("inneighbor_node")},
		         per_node(), neighbours, kLinear),
	    computed("outneighbor", "Each node with each node it has an edge to", {node("node"), node("outneighbor_node")},
		         per_node(), neighbours, kLinear),
	    computed("common_neighbor", "Pairs of nodes with each neighbour they share",
		         {node("node_u"), node("node_v"), node("common_neighbor_node")}, pairs(), similarities),
	    computed("degree", "Each node's degree", {node("node"), whole("node_degree")}, per_node(), degrees, kLinear),
	    computed("indegree", "Each node's in-degree", {node("node"), whole("node_indegree")}, per_node(), degrees,
		         kLinear),
	    computed("outdegree", "Each node's out-degree", {node("node"), whole("node_outdegree")}, per_node(), degrees,
		         kLinear),
	    computed("weighted_degree", "Each node's weighted degree", {node("node"), fraction("node_weighted_degree")},
		         per_node(), degrees, kLinear),
	    computed("weighted_indegree", "Each node's weighted in-degree",
		         {node("node"), fraction("node_weighted_indegree")}, per_node(), degrees, kLinear),
	    computed("weighted_outdegree", "Each node's weighted out-degree",
		         {node("node"), fraction("node_weighted_outdegree")}, per_node(), degrees, kLinear),
	    computed("degree_centrality", "Each node's degree centrality", centrality, per_node(), degrees, kLinear),
	    computed("eigenvector_centrality", "Each node's eigenvector centrality", centrality,
		         {real("tolerance", 1e-6, 0, kCount), integer("max_iter", 200, 1, kCount), diagnostics}, eigenvector),
	    computed("betweenness_centrality", "Each node's betweenness centrality, estimated from num_pivots pivot nodes",
		         centrality, {integer("num_pivots", 100, 1, kCount), diagnostics}, betweenness),
	    computed("pagerank", "Each node's PageRank", {node("node"), fraction("score")},
		         {real("damping_factor", 0.85, 0, 1), real("tolerance", 1e-6, 0, kCount),
		          integer("max_iter", 200, 1, kCount), diagnostics},
		         pagerank),
	    computed("triangle", "Every triangle as node triples, in each order", triple, {set(NodeSet::Full)}, triangles),
	    computed("unique_triangle", "Every triangle once, its nodes ascending", triple, {set(NodeSet::Full)},
		         triangles),
	    computed("num_triangles", "The number of triangles", {whole("count")}, {}, triangles),
	    computed("triangle_count", "The triangles at each node", {node("node"), whole("triangle_count")}, per_node(),
		         triangles),
	    computed("local_clustering_coefficient", "Each node's clustering coefficient",
		         {node("node"), fraction("coefficient")}, per_node(), triangles),
	    computed("average_clustering_coefficient", "The average clustering coefficient", {fraction("coefficient")}, {},
		         triangles),
	    computed("reachable", "Pairs of nodes whose second is reachable from the first",
		         {node("node_u"), node("node_v")}, with(pairs(), {cache}), reachability, kOneSource | kOpenKeywords),
	    computed("distance", "Shortest-path distances between pairs of nodes", pair_score, pairs(), reachability,
		         kOneSource),
	    computed("weakly_connected_component", "Each node's weakly connected component",
		         {node("node"), whole("component_id")}, with(per_node(), {cache}), components, kLinear | kOpenKeywords),
	    computed("min_bound", nullptr, {whole("value")}, {}, diameter),
	    computed("max_bound", nullptr, {whole("value")}, {}, diameter),
	    computed("is_connected", "Whether the graph is connected", {truth("connected")}, {cache}, components,
		         kLinear | kOpenKeywords),
	    computed("is_acyclic", "Whether the graph has no cycle", {truth("acyclic")}, {}, components, kLinear),
	    computed("jaccard_similarity", "The Jaccard similarity of pairs of nodes' neighbourhoods", pair_score, pairs(),
		         similarities),
	    computed("cosine_similarity", "The cosine similarity of pairs of nodes' neighbourhoods", pair_score, pairs(),
		         similarities),
	    computed("adamic_adar", "The Adamic-Adar index of pairs of nodes", pair_score, pairs(), similarities),
	    computed("preferential_attachment", "The preferential attachment score of pairs of nodes", pair_score, pairs(),
		         similarities),
	    computed("infomap", "Each node's Infomap community", community,
		         {levels, sweeps, level_tolerance, sweep_tolerance, real("teleportation_rate", 0.15, 0, 1),
		          real("visit_rate_tolerance", 1e-15, 0, kCount), seed, diagnostics},
		         infomap),
	    computed("louvain", "Each node's Louvain community", community,
		         {levels, sweeps, level_tolerance, sweep_tolerance, seed, diagnostics}, louvain),
	    computed("leiden", "Each node's Leiden community (each internally connected, no seed)", community,
		         {real("resolution", 1.0, std::numeric_limits<double>::min(), kCount),
		          integer("max_levels", 100, 1, kCount), set(NodeSet::Of)},
		         leiden),
	    computed("label_propagation", "Each node's label-propagation community", community,
		         {sweeps, sweep_tolerance, seed, diagnostics}, label_propagation),
	};
}

// Keeps a long value from filling the error: 81 bytes show as the first 80 and three dots.
std::string shown_value(std::string_view v) {
	return std::string(v.substr(0, 80)) + (v.size() > 80 ? "..." : "");
}

// The reason completes the sentence after 'which', so it must start with a verb: damping_factor
// given as 2 reads "has the value '2', which is outside 0 to 1".
[[noreturn]] void refuse(const Algorithm &a, std::string_view option, std::string_view value, const std::string &why) {
	throw EngineError("vesk_graph: " + std::string(a.name) + ": option " + std::string(option) + " has the value '" +
	                  shown_value(value) + "', which " + why);
}

std::optional<double> read_real(std::string_view t) {
	double v = 0;
	auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
	// The whole text must be used up, so '1.5x', ' 1' and '+1' are refused. from_chars also
	// accepts inf and nan, and a NaN would pass the range test because it compares false with both
	// bounds, hence isfinite.
	if (t.empty() || ec != std::errc() || end != t.data() + t.size() || !std::isfinite(v)) {
		return std::nullopt;
	}
	return v;
}

std::optional<int64_t> read_whole(std::string_view t) {
	int64_t v = 0;
	auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
	// Too large a number sets ec, and a fraction leaves text behind the digits, so '3.0' is
	// refused as well as '3x'.
	if (t.empty() || ec != std::errc() || end != t.data() + t.size()) {
		return std::nullopt;
	}
	return v;
}

std::string number_text(double v) {
	char buf[32];
	auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
	return ec == std::errc() ? std::string(buf, end) : std::string();
}

std::string range_text(const Parameter &p) {
	if (p.kind == Kind::Flag) {
		return "is neither 1 nor 0";
	}
	// A low bound this close to zero stands for 'greater than zero', since bounds are inclusive:
	// leiden's resolution uses the smallest normal double, about 2.2e-308.
	if (p.low > 0 && p.low < 1e-300) {
		return "is not positive";
	}
	if (p.high >= kCount) {
		return "is below " + number_text(p.low);
	}
	return "is outside " + number_text(p.low) + " to " + number_text(p.high);
}

} // namespace

const std::vector<Algorithm> &algorithms() {
	// Built once, on the first call, with concurrent first calls waiting for it. The table is
	// constant afterwards, so pointers into it stay good until the program winds down.
	static const std::vector<Algorithm> table = make_algorithms();
	return table;
}

const Algorithm *find_algorithm(std::string_view name) {
	for (const auto &a : algorithms()) {
		if (name == a.name) {
			return &a;
		}
	}
	return nullptr;
}

// The pointer leads into the given algorithm's parameters and lasts as long as they do.
const Parameter *find_parameter(const Algorithm &a, std::string_view name) {
	for (const auto &p : a.parameters) {
		if (name == p.name) {
			return &p;
		}
	}
	return nullptr;
}

// A name without a value gives 0, just like a stored 0, so a misspelt name goes unnoticed. For an
// integer parameter this is the number as a double; integer() gives the exact one.
double Options::number(std::string_view name) const {
	auto it = values.find(name);
	return it == values.end() ? 0 : it->second.real;
}

// For Integer and Flag parameters: a Real read from text stores 0 in this field.
int64_t Options::integer(std::string_view name) const {
	auto it = values.find(name);
	return it == values.end() ? 0 : it->second.whole;
}

bool Options::flag(std::string_view name) const {
	return integer(name) != 0;
}

// The inverse of the split in read_options, which cuts at the first '=': the value may hold more
// of them, the name may not.
std::string option_text(std::string_view name, std::string_view value) {
	return std::string(name) + "=" + std::string(value);
}

Options read_options(const Algorithm &algorithm, std::span<const std::string> texts) {
	Options out;
	for (const auto &p : algorithm.parameters) {
		if (p.kind != Kind::Set) {
			// Defaults go in first, so every parameter other than a set has a value even when no
			// text names it. A later text overwrites the default, and of two texts for one
			// parameter the last wins.
			out.values[p.name] = {p.fallback, static_cast<int64_t>(p.fallback)};
		}
	}
	for (const auto &text : texts) {
		auto eq = text.find('=');
		if (eq == std::string::npos) {
			throw EngineError("vesk_graph: " + std::string(algorithm.name) + ": option '" + shown_value(text) +
			                  "' is not name=value");
		}
		// Both views point into text, so what is kept beyond the caller's strings has to be
		// copied, as edge_concept is.
		std::string_view name(text.data(), eq), value(text.data() + eq + 1, text.size() - eq - 1);
		if (name == "directed" || name == "weighted") {
			if (value != "1" && value != "0") {
				refuse(algorithm, name, value, "is neither 1 nor 0");
			}
			(name == "directed" ? out.directed : out.weighted) = value == "1";
		} else if (name == "aggregator") {
			if (value.empty()) {
				out.aggregator = Aggregator::None;
			} else if (value == "sum") {
				out.aggregator = Aggregator::Sum;
			} else if (value == "max") {
				out.aggregator = Aggregator::Max;
			} else if (value == "min") {
				out.aggregator = Aggregator::Min;
			} else if (value == "mean" || value == "avg") {
				out.aggregator = Aggregator::Mean;
			} else {
				refuse(algorithm, name, value, "is none of sum, max, min, mean, avg");
			}
		} else if (name == "edge_concept") {
			out.edge_concept = std::string(value);
		} else if (name == "node_concept" || name == "src_concept" || name == "dst_concept" || name == "src_rel" ||
		           name == "dst_rel" || name == "weight_rel") {
			// Read by the compiler, which made the rows from them.
		} else if (name.rfind("param_", 0) == 0) {
			// Cuts the six characters of param_, so errors name the bare parameter.
			auto param = name.substr(6);
			const Parameter *p = find_parameter(algorithm, param);
			if (!p) {
				// A parameter the algorithm lacks is skipped without error, while an unknown
				// option outside param_ throws below; one list of options can thus be passed to
				// several algorithms.
				continue; // not one of this algorithm's parameters
			}
			if (p->kind == Kind::Set) {
				// For a set, being named is enough: the value is not read, and the mark goes to
				// the same index as the name in kNodeSetParameters.
				for (int s = 0; s < kNodeSets; ++s) {
					if (param == kNodeSetParameters[s]) {
						out.sets[s] = true;
					}
				}
				continue;
			}
			Options::Value v;
			if (p->kind == Kind::Real) {
				auto r = read_real(value);
				if (!r) {
					refuse(algorithm, param, value, "is not a number");
				}
				v = {*r, 0};
			} else {
				auto w = read_whole(value);
				if (!w) {
					refuse(algorithm, param, value, p->kind == Kind::Flag ? "is neither 1 nor 0" : "is not an integer");
				}
				// Both forms are kept because a double holds every whole number exactly only up to
				// 2^53: 9007199254740993 becomes 9007199254740992 in real and stays exact in
				// whole. The range test uses real.
				v = {static_cast<double>(*w), *w};
			}
			// This is also what limits a flag to 1 or 0: it is read as any integer, so 2 gets this
			// far and is refused by the bounds 0 and 1.
			if (v.real < p->low || v.real > p->high) {
				refuse(algorithm, param, value, range_text(*p));
			}
			out.values[p->name] = v;
		} else {
			throw EngineError("vesk_graph: " + std::string(algorithm.name) + ": unknown option '" + shown_value(name) +
			                  "'");
		}
	}
	return out;
}

} // namespace vesk::graph
