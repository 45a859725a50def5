// The graph-algorithm call: a RELATIONSHIP_CALL whose last child is an OPTIONS node naming the
// graph's concepts and relationships, the algorithm's parameters and its result columns. Its own
// field encoder writes the empty text for every value that tests false.
#include "kelvo/compile/compiler/graph_algorithm_node.hpp"

#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/state/model_state.hpp"
#include "kelvo/compile/compiler/node_lowering.hpp"
#include "kelvo/compile/graph/graph.hpp"
#include "kelvo/compile/graph/graph_algorithm.hpp"
#include "kelvo/compile/trees/tree_helpers.hpp"
#include "kelvo/language/expr/nodes.hpp"
#include "kelvo/language/expr/property_reference.hpp"
#include "kelvo/language/schema/concept.hpp"
#include "kelvo/language/schema/property.hpp"
#include "kelvo/language/schema/relationship.hpp"
#include "vesk/graph/algorithms.hpp"
#include "vesk/nodetext/percent.hpp"

#include <string_view>

namespace kelvo {

namespace {

// Missing, None or empty all read as absent.
nb::object present(nb::object value) {
	// Only a text of length zero counts as empty, so a False, a 0 or an empty list still comes
	// back as present. The validity test has to come first, and PyUnicode_GET_LENGTH may only be
	// applied once PyUnicode_Check has passed.
	if (!value.is_valid() || value.is_none() ||
	    (PyUnicode_Check(value.ptr()) && PyUnicode_GET_LENGTH(value.ptr()) == 0)) {
		return {};
	}
	return value;
}

// A concept's `_concept_name`, or its `name` when that is missing or empty.
std::string concept_label(nb::handle cpt) {
	if (Concept *c = as_concept(cpt)) {
		if (!c->concept_name.empty()) {
			return c->concept_name;
		}
		return field_text(cpt.attr("name"));
	}
	if (nb::object own = present(attr_opt(cpt, "_concept_name")); own.is_valid()) {
		return field_text(own);
	}
	return field_text(cpt.attr("name"));
}

// A member's target concept name: its own, else its declaration's (`prop_obj`).
nb::object target_concept_name(nb::handle rel) {
	// For a Property or Relationship the answer is final, even when it is None. Only a reference,
	// or an object read by attribute, goes on to its declaration.
	if (Property *p = as_property(rel)) {
		return text_or_none(p->target_concept_name);
	}
	if (Relationship *r = as_relationship(rel)) {
		return text_or_none(r->target_concept_name);
	}
	if (PropertyReference *ref = as_property_reference(rel)) {
		return target_concept_name(ref->prop_obj);
	}
	if (nb::object own = present(attr_opt(rel, "target_concept_name")); own.is_valid()) {
		return own;
	}
	// Recursion follows `prop_obj` until some declaration has a name. It ends in None when the
	// chain runs out.
	nb::object decl = attr_opt(rel, "prop_obj");
	return decl.is_valid() && !decl.is_none() ? target_concept_name(decl) : nb::none();
}

// A member's `_name`, or its `name` when that is missing or empty; "" for none.
std::string member_label(nb::handle rel) {
	// A graph with no such member, for example no weight, holds None here. Testing it first keeps
	// the attribute reads below off None.
	if (rel.is_none()) {
		return {};
	}
	if (PropertyReference *ref = as_property_reference(rel)) {
		nb::object name = present(ref->name_);
		return name.is_valid() ? field_text(name) : field_text(ref->name);
	}
	if (Relationship *r = as_relationship(rel)) {
		return field_text(r->name);
	}
	if (Property *p = as_property(rel)) {
		return p->name;
	}
	if (nb::object own = present(attr_opt(rel, "_name")); own.is_valid()) {
		return field_text(own);
	}
	return field_text(attr_or(rel, "name", nb::none()));
}

// The concept an edge end points to, else the node concept.
std::string end_concept(nb::handle model, nb::handle rel, const std::string &node_concept) {
	if (rel.is_none()) {
		return node_concept;
	}
	// `present` turns a None or empty target name into an invalid object, so one test covers both.
	nb::object name = present(target_concept_name(rel));
	if (!name.is_valid()) {
		return node_concept;
	}
	nb::object concepts = model_concepts(model);
	// A target name the model doesn't list falls back to the node concept too. The membership test
	// must come before the `concepts[name]` lookup below.
	if (concepts.is_none() || !contains(concepts, name)) {
		return node_concept;
	}
	// The label is read from the concept found, not from the key, so it follows the same rule as
	// node_concept and edge_concept.
	return concept_label(concepts[name]);
}

// What the node reads of a graph: a Graph's typed fields, a stand-in's attributes.
struct GraphFields {
	nb::object model, node_concept, edge_concept, src, dst, weight, directed, weighted, aggregator;

	explicit GraphFields(nb::handle g) {
		if (Graph *own = as_graph(g)) {
			model = own->model;
			node_concept = own->node_concept;
			edge_concept = own->edge_concept;
			src = own->edge_src;
			dst = own->edge_dst;
			weight = own->edge_weight;
			directed = own->directed;
			weighted = own->weighted;
			aggregator = own->aggregator;
			return;
		}
		model = attr_or(g, "model", nb::none());
		node_concept = g.attr("_node_concept");
		edge_concept = g.attr("_edge_concept");
		src = g.attr("_edge_src_relationship");
		dst = g.attr("_edge_dst_relationship");
		weight = g.attr("_edge_weight_relationship");
		directed = g.attr("directed");
		weighted = g.attr("weighted");
		aggregator = g.attr("aggregator");
	}
};

// The value can be arbitrary text and is escaped, while the name is a fixed key from this file and
// goes in as a token.
nt::Node option(const char *name, std::string value) {
	return nt::Node(nt::Kind::CONSTANT, nt::token(name), escaped(std::move(value)));
}

// A flag that is off is written as "0", not left out and not written as empty text.
nt::Node flag_option(const char *name, bool on) {
	return nt::Node(nt::Kind::CONSTANT, nt::token(name), nt::token(on ? "1" : "0"));
}

// Does not return, so the caller may treat the text as non-empty afterwards. With no algorithm
// name, a parameter `source` and an int value, the message starts "graph algorithm(source=...) was
// given a int".
[[noreturn]] void refuse_parameter(nb::handle algorithm, const std::string &param, nb::handle value) {
	std::string algo = algorithm.is_valid() && !algorithm.is_none() ? field_text(algorithm) : "graph algorithm";
	std::string type = field_text(nb::steal(PyType_GetName(Py_TYPE(value.ptr()))));
	raise_error(PyExc_ValueError,
	            algo + "(" + param + "=...) was given a " + type +
	                ", which resolves to no query alias -- the graph operator would receive an empty one. This "
	                "parameter names a node set by its alias, so pass a concept or a concept reference (" +
	                param + "=Node, or " + param +
	                "=Node.ref()) and express any predicate on those nodes as an ordinary filter in the query. "
	                "Selecting a node set with a relationship is not supported.");
}

} // namespace

// Falsy values lose their text here: the number 0 gives "", not "0", whereas the string "0" is
// truthy and stays "0".
std::string graph_field_text(nb::handle value) {
	return truthy(value) ? field_text(value) : std::string();
}

nb::object graph_escape(nb::handle value) {
	std::string text = vesk::escape(graph_field_text(value));
	return nb::str(text.c_str(), text.size());
}

nb::dict algo_columns() {
	nb::dict out;
	for (const vesk::graph::Algorithm &a : vesk::graph::algorithms()) {
		nb::list cols;
		for (const vesk::graph::ResultColumn &c : a.columns) {
			cols.append(nb::str(c.name));
		}
		out[a.name] = nb::tuple(cols);
	}
	return out;
}

// Precondition: `call.rel` is a graph algorithm, since the cast result is dereferenced untested.
// lower_relationship_call tests this before it delegates here.
nt::Node graph_algorithm_node(Lowering &, nb::handle node) {
	auto &call = nb::cast<RelationshipCall &>(node);
	GraphAlgorithmRelationship &rel = *as_graph_algorithm(call.rel);
	std::vector<nb::object> args = items_of(call.args);
	if (args.empty()) {
		raise_error(PyExc_IndexError, "vesk: a graph algorithm's call needs its source as the first argument");
	}
	std::string source = graph_field_text(get_alias(args[0]));

	const GraphFields g(rel.graph);
	std::string node_concept = concept_label(g.node_concept);
	std::string edge_concept = concept_label(g.edge_concept);

	std::vector<nt::Node> options;
	// The node concept is resolved before these options because it is also the fallback for both
	// edge ends.
	options.push_back(option("node_concept", node_concept));
	options.push_back(option("edge_concept", edge_concept));
	options.push_back(option("src_concept", end_concept(g.model, g.src, node_concept)));
	options.push_back(option("dst_concept", end_concept(g.model, g.dst, node_concept)));
	options.push_back(option("src_rel", member_label(g.src)));
	options.push_back(option("dst_rel", member_label(g.dst)));
	options.push_back(option("weight_rel", member_label(g.weight)));
	options.push_back(flag_option("directed", truthy(g.directed)));
	options.push_back(flag_option("weighted", truthy(g.weighted)));
	options.push_back(option("aggregator", g.aggregator.is_none() ? std::string() : graph_field_text(g.aggregator)));
	for (auto &[name, value] : mapping_items(rel.kwargs)) {
		// A parameter given as None is omitted entirely, so it never reaches the empty-text
		// refusal below.
		if (value.is_none()) {
			continue;
		}
		std::string param = field_text(name);
		std::string text;
		// Booleans are handled apart because graph_field_text would turn False into "", which
		// would then be refused.
		if (PyBool_Check(value.ptr())) {
			text = value.ptr() == Py_True ? "1" : "0";
		} else {
			nb::object alias;
			// Any Python error from get_alias is read as "no alias", and the value's own string is
			// used. If it raises for 0.85, the text becomes "0.85".
			try {
				alias = get_alias(value);
			} catch (nb::python_error &) {
				alias = str_of(value);
			}
			text = alias.is_none() ? std::string() : graph_field_text(alias);
			// Reached when the alias is None or tests false, or when the value's own string is
			// empty.
			if (text.empty()) {
				refuse_parameter(rel.algo_name, param, value);
			}
		}
		// The prefix keeps caller parameters apart from the fixed options: one called `directed`
		// becomes `param_directed`. The name comes from the caller, so it is escaped as well.
		options.push_back(nt::Node(nt::Kind::CONSTANT, escaped("param_" + param), escaped(text)));
	}

	std::string algorithm = field_text(rel.name);
	// The lookup runs after the parameters are read, so a refused parameter is reported before an
	// unknown algorithm.
	const vesk::graph::Algorithm *entry = vesk::graph::find_algorithm(algorithm);
	if (!entry) {
		raise_error(PyExc_ValueError, "no result-column schema registered for graph algorithm '" + algorithm + "'");
	}
	std::vector<nt::Node> described;
	// Result columns must precede the options in the OPTIONS node. An algorithm with two columns,
	// called with one parameter, yields two value leaves, ten fixed constants and one `param_`
	// constant.
	for (const vesk::graph::ResultColumn &c : entry->columns) {
		described.push_back(value_leaf(c.name));
	}
	for (auto &o : options) {
		described.push_back(std::move(o));
	}
	std::vector<nt::Node> children;
	// Starts at 1 because the first argument is the source, carried by the call node itself. Three
	// arguments give two value leaves followed by the OPTIONS node.
	for (size_t i = 1; i < args.size(); ++i) {
		children.push_back(value_leaf(graph_field_text(get_alias(args[i]))));
	}
	children.push_back(nt::branch(nt::Kind::OPTIONS, escaped(algorithm), "", std::move(described)));
	return nt::branch(nt::Kind::RELATIONSHIP_CALL, escaped(algorithm), escaped(source), std::move(children));
}

} // namespace kelvo
