// kelvo_duckdb.reasoners.graph.graph: Graph, which names a model's node and edge concepts and the
// edge members, and whose algorithm methods each return a storage-less relationship that the
// engine's graph operator computes when a query runs.
#include "kelvo/compile/graph/graph.hpp"
#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/gc.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/python_functions.hpp"
#include "kelvo/common/core/submodules.hpp"
#include "kelvo/common/state/model_state.hpp"
#include "kelvo/compile/graph/binders.hpp"
#include "kelvo/compile/graph/graph_algorithm.hpp"
#include "kelvo/compile/graph/graph_proxies.hpp"
#include "kelvo/language/expr/property_reference.hpp"
#include "kelvo/language/schema/concept.hpp"
#include "kelvo/language/schema/member_fields.hpp"
#include "kelvo/language/schema/property.hpp"
#include "kelvo/language/schema/relationship.hpp"
#include "kelvo/language/types/types.hpp"
#include "vesk/graph/algorithms.hpp"

#include <algorithm>
#include <string>
#include <utility>

namespace kelvo {

namespace {

constexpr const char *kModule = "kelvo_duckdb.reasoners.graph.graph";

// Accepted names and the SQL aggregate each stands for when parallel edges merge.
constexpr std::pair<const char *, const char *> kAggregators[] = {
    {"sum", "SUM"}, {"max", "MAX"}, {"min", "MIN"}, {"mean", "AVG"}, {"avg", "AVG"}};

// Whether `text`, stripped of whitespace as str.strip() strips it, lower-cases to `name`, which is
// ASCII: no other character lower-cases to one of its letters.
bool names_aggregator(nb::handle text, std::string_view name) {
	const Py_ssize_t size = PyUnicode_GetLength(text.ptr());
	Py_ssize_t begin = 0, end = size;
	while (begin < end && Py_UNICODE_ISSPACE(PyUnicode_ReadChar(text.ptr(), begin))) {
		++begin;
	}
	while (end > begin && Py_UNICODE_ISSPACE(PyUnicode_ReadChar(text.ptr(), end - 1))) {
		--end;
	}
	if (end - begin != static_cast<Py_ssize_t>(name.size())) {
		return false;
	}
	for (Py_ssize_t i = begin; i < end; ++i) {
		const Py_UCS4 c = PyUnicode_ReadChar(text.ptr(), i);
		const Py_UCS4 lower = c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c;
		if (lower != static_cast<unsigned char>(name[static_cast<size_t>(i - begin)])) {
			return false;
		}
	}
	return true;
}

nb::object validate_aggregator(nb::handle value) {
	if (value.is_none()) {
		return nb::none();
	}
	nb::str text(value);
	for (auto [name, sql] : kAggregators) {
		if (names_aggregator(text, name)) {
			return nb::str(name);
		}
	}
	raise_error(PyExc_ValueError, "Graph(aggregator=" + nb::cast<std::string>(nb::repr(value)) +
	                                  ") is not a supported aggregator. Supported: avg, max, mean, min, sum, or None "
	                                  "to keep parallel edges as separate edges (a multigraph).");
}

std::string placeholder(nb::handle cpt) {
	return nb::cast<std::string>(nb::str(cpt));
}

// A member of the graph's edge concept as its attribute gives it: a reference over the concept.
nb::object edge_member(nb::handle edge_concept, const char *name) {
	if (!as_concept(edge_concept)) {
		raise_error(PyExc_TypeError, "the graph's edge concept " + nb::cast<std::string>(nb::repr(edge_concept)) +
		                                 " is no concept of the model");
	}
	return concept_member(edge_concept, name);
}

// A concept the graph declares, through the model's Concept entry as it stands: a procedure's block
// stands its own in while it runs.
nb::object declared_concept(nb::handle model, const char *name, nb::handle identity = nb::handle()) {
	nb::object declare = model.attr("Concept");
	return identity.is_valid() ? declare(name, "identify_by"_a = identity) : declare(name);
}

nb::object reading(nb::handle from, const char *verb, const std::string &to) {
	std::string text = placeholder(from) + " has " + verb + " " + to;
	return nb::str(text.c_str(), text.size());
}

// The declaration behind a member or its reference, or an invalid handle for anything else.
nb::object declaration_of(nb::handle member) {
	if (PropertyReference *ref = as_property_reference(member)) {
		return ref->prop_obj;
	}
	if (as_relationship(member) || as_property(member)) {
		return nb::borrow(member);
	}
	return nb::object();
}

// On the graph's own edge concept the edges come from its src and dst: a relationship given for
// either end would store no edge of the graph, and the graph would answer over none.
void refuse_foreign_ends(nb::handle edge_concept, nb::handle edge_src, nb::handle edge_dst) {
	nb::object src = declaration_of(edge_member(edge_concept, "src")),
	           dst = declaration_of(edge_member(edge_concept, "dst"));
	for (auto [argument, own] :
	     {std::pair{"edge_src_relationship", edge_src}, std::pair{"edge_dst_relationship", edge_dst}}) {
		nb::object given = declaration_of(own);
		if (!given.is_valid() || given.is(src) || given.is(dst)) {
			continue;
		}
		const std::string name = nb::cast<std::string>(nb::repr(member_name(given, given)));
		const std::string edge = concept_name_text(edge_concept);
		raise_error(
		    PyExc_ValueError,
		    std::string("Graph(") + argument + "=" + name + "): the graph's edges are its edge concept '" + edge +
		        "', whose members src and dst link them to their nodes, so " + name +
		        " would store no edge of the graph. Write the edges as the graph's own, "
		        "model.where(<relationship>(x, y)).define(graph.Edge.new(src=x, dst=y)), or pass the edge "
		        "concept with its members: Graph(model, ..., edge_concept=Link, edge_src_relationship=Link.src, "
		        "edge_dst_relationship=Link.dst).");
	}
}

// A default concept belongs to the graph that first took it: a second graph over it would answer
// over the first one's nodes or edges as well as its own. The owners are kept by weak reference, so
// a graph nothing uses any more (one a re-run notebook cell replaced) leaves its concepts to the next.
struct DefaultConcept {
	const char *name;
	nb::object Graph::*field;
};
constexpr DefaultConcept kDefaultNode{"Node", &Graph::node_concept}, kDefaultEdge{"Edge", &Graph::edge_concept};

nb::object default_owners(nb::handle model) {
	return state_get(model, &Model::default_graph_owners, "_default_graph_owners");
}

// The live graph that took `found` as its default concept, or an invalid handle.
nb::object owning_graph(nb::handle model, const DefaultConcept &which, nb::handle found) {
	nb::object owners = default_owners(model);
	if (!owners.is_valid() || owners.is_none() || !found.is_valid()) {
		return nb::object();
	}
	nb::handle ref = PyDict_GetItemString(owners.ptr(), which.name);
	auto live = [&]() -> nb::object {
		PyObject *target = nullptr;
		if (ref && PyWeakref_GetRef(ref.ptr(), &target) < 0) {
			throw nb::python_error();
		}
		nb::object graph = nb::steal(target);
		Graph *g = graph.is_valid() ? as_graph(graph) : nullptr;
		return g && (g->*which.field).is(found) ? graph : nb::object();
	};
	if (!live().is_valid()) {
		return nb::object();
	}
	// Graphs keep themselves alive through their proxies until a collection finds them unused.
	nb::module_::import_("gc").attr("collect")();
	return live();
}

void take_default(nb::handle model, const DefaultConcept &which, nb::handle graph) {
	nb::object owners = default_owners(model);
	if (!owners.is_valid() || owners.is_none()) {
		owners = nb::dict();
		state_set(model, &Model::default_graph_owners, "_default_graph_owners", owners);
	}
	nb::object ref = nb::steal(PyWeakref_NewRef(graph.ptr(), nullptr));
	if (!ref.is_valid()) {
		throw nb::python_error();
	}
	owners[which.name] = ref;
}

std::string bool_text(nb::handle value) {
	return truthy(value) ? "True" : "False";
}

// The earlier graph as a call that makes it.
std::string graph_text(const Graph &first) {
	return "Graph(model, directed=" + bool_text(first.directed) + ", weighted=" + bool_text(first.weighted) +
	       ", node_concept=" + concept_name_text(first.node_concept) + ")";
}

[[noreturn]] void refuse_shared_default(const DefaultConcept &which, nb::handle first_graph, nb::handle node_concept,
                                        bool weighted) {
	const Graph &first = *as_graph(first_graph);
	const bool edge = which.field == kDefaultEdge.field;
	std::string text = std::string("Graph(model, ...) without ") + (edge ? "edge_concept" : "node_concept") +
	                   " would take the model's concept '" + which.name + "', which holds the " +
	                   (edge ? "edges" : "nodes") + " of a graph made earlier on this model, " + graph_text(first) +
	                   ": the two graphs would answer over each other's " + (edge ? "edges" : "nodes") + ". ";
	if (edge) {
		const std::string node = node_concept.is_valid() && !node_concept.is_none() ? concept_name_text(node_concept)
		                                                                            : std::string("<node concept>");
		text += "Give this graph an edge concept of its own and pass it with its members: Link = "
		        "model.Concept(\"Link\"), Link.src = model.Relationship(f\"{Link} has src {" +
		        node + "}\"), Link.dst = model.Relationship(f\"{Link} has dst {" + node + "}\")" +
		        (weighted ? ", Link.weight = model.Property(f\"{Link} has {Float:weight}\")" : std::string()) +
		        ", then Graph(model, ..., edge_concept=Link, edge_src_relationship=Link.src, "
		        "edge_dst_relationship=Link.dst" +
		        (weighted ? ", edge_weight_relationship=Link.weight" : std::string()) +
		        "). To read the earlier graph's own edges under other settings, pass them the same way: "
		        "edge_concept=first._edge_concept, edge_src_relationship=first.EdgeSrc, "
		        "edge_dst_relationship=first.EdgeDst.";
	} else {
		text += "Pass this graph a node concept of its own, Graph(model, ..., node_concept=Place), or the earlier "
		        "graph's on purpose, node_concept=first._node_concept.";
	}
	raise_error(PyExc_ValueError, text);
}

// The model's concept of that name, or an invalid handle.
nb::object named_concept(nb::handle model, const char *name) {
	nb::object concepts = model_concepts(model);
	if (concepts.is_none() || !contains(concepts, nb::str(name))) {
		return nb::object();
	}
	return concepts[nb::str(name)];
}

void graph_init(Graph *raw, nb::object model, nb::object directed, nb::object weighted, nb::object aggregator,
                nb::object node_concept, nb::object edge_concept, nb::object edge_src, nb::object edge_dst,
                nb::object edge_weight) {
	new (raw) Graph();
	nb::handle self = nb::find(raw);
	nb::inst_mark_ready(self);
	Graph &g = *raw;
	g.model = model;
	set_state_flag(model, &Model::use_cpp_compiler, "use_cpp_compiler", true);
	g.directed = std::move(directed);
	g.weighted = std::move(weighted);
	g.aggregator = validate_aggregator(aggregator);
	const bool is_weighted = truthy(g.weighted);
	const bool default_node = node_concept.is_none(), default_edge = edge_concept.is_none();
	// Both defaults are checked before either is declared, so a refused graph declares nothing.
	nb::object found_node = default_node ? named_concept(model, kDefaultNode.name) : nb::object(),
	           found_edge = default_edge ? named_concept(model, kDefaultEdge.name) : nb::object();
	if (nb::object first = owning_graph(model, kDefaultNode, found_node); first.is_valid()) {
		refuse_shared_default(kDefaultNode, first, node_concept, is_weighted);
	}
	if (nb::object first = owning_graph(model, kDefaultEdge, found_edge); first.is_valid()) {
		refuse_shared_default(kDefaultEdge, first, default_node ? found_node : node_concept, is_weighted);
	}
	if (default_node) {
		if (found_node.is_valid()) {
			node_concept = found_node;
		} else {
			nb::dict identity;
			identity["id"] = primitive_type(Primitive::String);
			node_concept = declared_concept(model, "Node", identity);
		}
		take_default(model, kDefaultNode, self);
	}
	if (default_edge) {
		if (found_edge.is_valid()) {
			edge_concept = found_edge;
		} else {
			edge_concept = declared_concept(model, "Edge");
			const std::string node = placeholder(node_concept);
			nb::handle relationship = nb::type<Relationship>();
			nb::setattr(edge_concept, "src", relationship(model, reading(edge_concept, "src", node)));
			nb::setattr(edge_concept, "dst", relationship(model, reading(edge_concept, "dst", node)));
		}
		if (is_weighted && !contains(concept_members(edge_concept), nb::str("weight"))) {
			// The Float type's placeholder as its __format__ writes it, "{Primitive:Float:weight}".
			nb::object weight =
			    nb::steal(PyObject_Format(primitive_type(Primitive::Float).ptr(), nb::str("weight").ptr()));
			if (!weight.is_valid()) {
				throw nb::python_error();
			}
			nb::setattr(edge_concept, "weight",
			            new_property(model, nb::cast<std::string>(
			                                    reading(edge_concept, "weight", nb::cast<std::string>(weight)))));
		}
		refuse_foreign_ends(edge_concept, edge_src, edge_dst);
		edge_src = edge_member(edge_concept, "src");
		edge_dst = edge_member(edge_concept, "dst");
		if (is_weighted) {
			edge_weight = edge_member(edge_concept, "weight");
		}
		take_default(model, kDefaultEdge, self);
	} else if (is_weighted && edge_weight.is_none()) {
		raise_error(PyExc_ValueError, "Graph(edge_concept=..., weighted=True) requires edge_weight_relationship to be "
		                              "passed alongside it.");
	}
	g.node_concept = std::move(node_concept);
	g.edge_concept = std::move(edge_concept);
	g.edge_src = std::move(edge_src);
	g.edge_dst = std::move(edge_dst);
	g.edge_weight = std::move(edge_weight);
	g.node_proxy = nb::type<GraphNodeProxy>()(self);
	g.edge_proxy = nb::type<GraphEdgeProxy>()(self);
	g.src_alias = g.edge_src;
	g.dst_alias = g.edge_dst;
	g.weight_alias = g.edge_weight;
}

// One algorithm method as its entry in the engine's table makes it: its name (also the
// algorithm's), its parameters as written in its signature after `self`, and its result columns:
// n a node, i Integer, f Float, b Boolean.
struct Method {
	const vesk::graph::Algorithm &entry;
	std::string params;
	std::string columns;
};

// A parameter's default as Python writes it: a number's fallback, False for a flag, None for a set.
std::string default_text(const vesk::graph::Parameter &p) {
	using vesk::graph::Kind;
	switch (p.kind) {
	case Kind::Real:
		return repr_text(nb::float_(p.fallback));
	case Kind::Integer:
		return repr_text(nb::int_(static_cast<int64_t>(p.fallback)));
	case Kind::Flag:
		return "False";
	default:
		return "None";
	}
}

Method method_of(const vesk::graph::Algorithm &a) {
	Method m{a, "", ""};
	bool keywords_only = false;
	auto add = [&](const std::string &part) { m.params += (m.params.empty() ? "" : ", ") + part; };
	for (const vesk::graph::Parameter &p : a.parameters) {
		const bool number = p.kind == vesk::graph::Kind::Real || p.kind == vesk::graph::Kind::Integer;
		if (!number && !keywords_only) {
			add("*");
			keywords_only = true;
		}
		add(std::string(p.name) + "=" + default_text(p));
	}
	if (a.open_keywords) {
		add("**kwargs");
	}
	for (const vesk::graph::ResultColumn &c : a.columns) {
		switch (c.column) {
		case vesk::graph::Column::Node:
			m.columns += 'n';
			break;
		case vesk::graph::Column::Integer:
			m.columns += 'i';
			break;
		case vesk::graph::Column::Float:
			m.columns += 'f';
			break;
		default:
			m.columns += 'b';
		}
	}
	return m;
}

constexpr const char *kInitDoc =
    "A graph over a model's concepts: its nodes are the entities of the node concept, its edges the entities of "
    "the edge concept, each linked to its two nodes.\n\n"
    "model: the Model the graph lives in.\n"
    "directed: True when an edge goes from its src to its dst only, False when it goes both ways.\n"
    "weighted: True when edges carry a weight, which the weighted algorithms read.\n"
    "aggregator: how parallel edges between the same two nodes merge: 'sum', 'max', 'min', 'mean' or 'avg'; None "
    "keeps them as separate edges (a multigraph).\n"
    "node_concept: the concept whose entities are the nodes. Default: the model's concept 'Node' (identity id, a "
    "String), declared when the model has none.\n"
    "edge_concept: the concept whose entities are the edges. Default: the model's concept 'Edge' with the members "
    "src and dst to the node concept (and weight, a Float, when weighted), declared when the model has none; rules "
    "fill it through the graph, model.where(Person.follows(x, y)).define(graph.Edge.new(src=x, dst=y)).\n"
    "edge_src_relationship, edge_dst_relationship: with edge_concept, its members that give an edge's source and "
    "destination node.\n"
    "edge_weight_relationship: with edge_concept and weighted=True, its member that gives an edge's weight.\n\n"
    "The default concepts 'Node' and 'Edge' belong to the first graph that takes them: a second graph on the model "
    "brings its own, as it would for edges already held in a table of their own:\n\n"
    "    link = model.Concept(\"Link\")\n"
    "    link.src = model.Relationship(f\"{link} has src {Person}\")\n"
    "    link.dst = model.Relationship(f\"{link} has dst {Person}\")\n"
    "    g = Graph(model, directed=True, weighted=False, node_concept=Person, edge_concept=link,\n"
    "              edge_src_relationship=link.src, edge_dst_relationship=link.dst)\n"
    "    model.where(Person.follows(x, y)).define(g.Edge.new(src=x, dst=y))\n\n"
    "To read another graph's edges under other settings, pass its concepts the same way: "
    "edge_concept=other._edge_concept, edge_src_relationship=other.EdgeSrc, edge_dst_relationship=other.EdgeDst.";

Graph &graph_fields(nb::handle self) {
	Graph *g = as_graph(self);
	if (!g) {
		raise_error(PyExc_TypeError, "a graph method needs a Graph whose __init__ ran");
	}
	return *g;
}

// The column types of a method's relationship: the graph's node concept as it is now, and the
// primitive types.
nb::list column_types(nb::handle graph, const std::string &columns) {
	nb::list out;
	for (char c : columns) {
		switch (c) {
		case 'n':
			out.append(graph_fields(graph).node_concept);
			break;
		case 'i':
			out.append(primitive_type(Primitive::Integer));
			break;
		case 'f':
			out.append(primitive_type(Primitive::Float));
			break;
		default:
			out.append(primitive_type(Primitive::Boolean));
		}
	}
	return out;
}

// "self, name=name, ..., **kwargs": each parameter of the signature passed on under its own name.
std::string forwarded(const std::string &params) {
	std::string out;
	size_t at = 0;
	while (at < params.size()) {
		size_t comma = params.find(',', at);
		std::string part = params.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
		at = comma == std::string::npos ? params.size() : comma + 1;
		part.erase(0, part.find_first_not_of(' '));
		part = part.substr(0, part.find('='));
		if (part.empty() || part == "*") {
			continue;
		}
		out += ", " + (part.rfind("**", 0) == 0 ? part : part + "=" + part);
	}
	return out;
}

// "a relationship of (node, score)": the algorithm's result columns as the engine names them.
std::string result_text(const vesk::graph::Algorithm &a) {
	std::string out = "a relationship of (";
	for (size_t i = 0; i < a.columns.size(); ++i) {
		out += (i ? ", " : "") + std::string(a.columns[i].name);
	}
	return out + ")";
}

// How the rows are read: what to_df() names the columns (the names the query gives its variables
// "var_0", "var_1", ...), so the text says what comes back.
std::string reading_text(const Method &method) {
	const std::string columns = method.columns;
	const auto nodes = std::count(columns.begin(), columns.end(), 'n');
	const std::string last = "var_" + std::to_string(columns.size() - 1);
	std::string out = "Call it in a query with one variable per column, or read it whole with to_df(), whose columns "
	                  "are ";
	if (nodes == 0) {
		return out + last + ".";
	}
	if (nodes == 1) {
		out += "the node's key column, named as the node concept names it";
	} else {
		out += "each node's key column as var_<i>_<key>, i counting the columns from 0";
	}
	return out + (nodes < static_cast<long>(columns.size()) ? ", then the value as " + last : std::string()) + ".";
}

std::string node_set_text(const Method &method) {
	const vesk::graph::Algorithm &a = method.entry;
	const bool of = vesk::graph::find_parameter(a, "of") != nullptr,
	           pairs = vesk::graph::find_parameter(a, "full") != nullptr;
	if (!of && !pairs) {
		return "";
	}
	return std::string(" ") + (of ? "of" : "full, from_, to and between") +
	       " each take a node-set variable: a reference of the node concept that the same query uses, whose "
	       "conditions in where(...) choose the nodes; with the default node concept, n = graph.Node.ref() and "
	       "where(graph." +
	       a.name + "(" +
	       (of                                                   ? "of"
	        : vesk::graph::find_parameter(a, "from_") != nullptr ? "from_"
	                                                             : "full") +
	       "=n)(...), n.id == 'a').";
}

nb::object diameter_range(nb::handle self) {
	nb::handle algorithm = nb::type<GraphAlgorithmRelationship>();
	auto bound = [&](const char *name) {
		return algorithm(self, name, "arity"_a = 1, "column_types"_a = column_types(self, "i"));
	};
	nb::object low = bound("min_bound");
	return nb::make_tuple(low, bound("max_bound"));
}

} // namespace

Graph *as_graph(nb::handle h) {
	return h.ptr() && nb::isinstance<Graph>(h) && nb::inst_ready(h) ? nb::inst_ptr<Graph>(h) : nullptr;
}

void bind_graph_module(nb::module_ &) {
	nb::module_ m = submodule(kModule);
	nb::dict aggregators;
	for (auto [name, sql] : kAggregators) {
		aggregators[name] = sql;
	}
	nb::setattr(m, "_AGGREGATORS", aggregators);
	m.def("_validate_aggregator", &validate_aggregator, "value"_a.none());

	nb::class_<Graph> cls(m, "Graph",
	                      "A graph over a model's node and edge concepts. Its algorithm methods return relationships "
	                      "that the engine computes when a query runs.",
	                      nb::dynamic_attr(), nb::is_weak_referenceable(), nb::type_slots(gc_slots<Graph>()));
	cls.def("__init__", &graph_init, "model"_a.none(), nb::kw_only(), "directed"_a.none(), "weighted"_a.none(),
	        "aggregator"_a.none() = nb::none(), "node_concept"_a.none() = nb::none(),
	        "edge_concept"_a.none() = nb::none(), "edge_src_relationship"_a.none() = nb::none(),
	        "edge_dst_relationship"_a.none() = nb::none(), "edge_weight_relationship"_a.none() = nb::none(), kInitDoc);
	const std::pair<const char *, nb::object Graph::*> fields[] = {
	    {"model", &Graph::model},
	    {"directed", &Graph::directed},
	    {"weighted", &Graph::weighted},
	    {"aggregator", &Graph::aggregator},
	    {"_node_concept", &Graph::node_concept},
	    {"_edge_concept", &Graph::edge_concept},
	    {"_edge_src_relationship", &Graph::edge_src},
	    {"_edge_dst_relationship", &Graph::edge_dst},
	    {"_edge_weight_relationship", &Graph::edge_weight},
	    {"Node", &Graph::node_proxy},
	    {"Edge", &Graph::edge_proxy},
	    {"EdgeSrc", &Graph::src_alias},
	    {"EdgeDst", &Graph::dst_alias},
	    {"EdgeWeight", &Graph::weight_alias},
	};
	for (auto [name, member] : fields) {
		cls.def_rw(name, member, nb::arg("value").none());
	}

	// `column_types` reaches the builder as the column codes; passing both it and `arity` by keyword
	// makes a further keyword of either name the interpreter's TypeError for a repeated keyword.
	nb::object build = nb::cpp_function([](nb::args args, nb::kwargs kwargs) {
		nb::handle graph = args[0];
		nb::dict params;
		nb::object arity, codes;
		for (auto [key, value] : kwargs) {
			const std::string name = nb::cast<std::string>(key);
			if (name == "arity") {
				arity = nb::borrow(value);
			} else if (name == "column_types") {
				codes = nb::borrow(value);
			} else {
				params[key] = value;
			}
		}
		return nb::type<GraphAlgorithmRelationship>()(
		    graph, args[1], "arity"_a = arity, "column_types"_a = column_types(graph, nb::cast<std::string>(codes)),
		    **params);
	});
	// Each method's own signature is its inner function's, which its TypeErrors and
	// inspect.signature show; the outer one first refuses a graph whose __init__ never ran.
	cls.def("_ready", [](nb::handle self) { return nb::borrow(self); });
	// The methods in the order of the engine's table; the diameter bounds, which have no method of
	// their own, are read as one pair in their place.
	bool diameter_bound = false;
	auto bind_diameter_range = [&] {
		diameter_bound = true;
		cls.def("diameter_range", &diameter_range,
		        "The lower and upper bound of the diameter: a pair of relationships of one integer column (value), "
		        "which to_df() names var_0.");
	};
	for (const vesk::graph::Algorithm &entry : vesk::graph::algorithms()) {
		if (!entry.summary) {
			if (!diameter_bound) {
				bind_diameter_range();
			}
			continue;
		}
		const Method method = method_of(entry);
		const std::string &params = method.params;
		const std::string &columns = method.columns;
		const std::string call = "self, \"" + std::string(entry.name) + "\", arity=" + std::to_string(columns.size()) +
		                         ", column_types=\"" + columns + "\"" + forwarded(params);
		const std::string signature = params.empty() ? "self" : "self, " + params;
		const std::string qualname = "Graph." + std::string(entry.name);
		nb::str module_name(kModule), qualified(qualname.c_str(), qualname.size());
		nb::object inner = python_function(module_name, entry.name, signature.c_str(), call.c_str(), build, nullptr);
		nb::setattr(inner, "__qualname__", qualified);
		const std::string doc = std::string(entry.summary) + ": " + result_text(entry) + ". " + reading_text(method) +
		                        node_set_text(method);
		nb::object fn = python_function(module_name, entry.name, "self, /, *args, **kwargs",
		                                "self._ready(), *args, **kwargs", inner, doc.c_str());
		nb::setattr(fn, "__qualname__", qualified);
		nb::setattr(fn, "__wrapped__", inner);
		nb::setattr(cls, entry.name, fn);
	}
	if (!diameter_bound) {
		bind_diameter_range();
	}

	nb::module_ package = submodule("kelvo_duckdb.reasoners.graph");
	nb::list all;
	for (auto [name, type] : {std::pair{"Graph", nb::handle(cls)},
	                          {"GraphNodeProxy", nb::type<GraphNodeProxy>()},
	                          {"GraphEdgeProxy", nb::type<GraphEdgeProxy>()},
	                          {"GraphAlgorithmRelationship", nb::type<GraphAlgorithmRelationship>()}}) {
		nb::setattr(package, name, type);
		all.append(name);
	}
	nb::setattr(package, "__all__", all);
}

} // namespace kelvo
