// kelvo_duckdb.reasoners.graph.graph_proxies: the algorithm relationship, which fetches its own
// result through a query of its model, and the proxies that stand for a graph's node and edge
// concepts in user code.
#include "kelvo/compile/graph/graph_proxies.hpp"
#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/gc.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/pyio.hpp"
#include "kelvo/common/core/submodules.hpp"
#include "kelvo/compile/graph/binders.hpp"
#include "kelvo/compile/graph/graph.hpp"
#include "kelvo/compile/graph/graph_algorithm.hpp"
#include "kelvo/compile/trees/readers.hpp"
#include "kelvo/language/expr/concept_reference.hpp"
#include "kelvo/language/expr/nodes.hpp"
#include "kelvo/language/query/query_objects.hpp"
#include "kelvo/language/schema/concept.hpp"
#include "kelvo/language/schema/key_column.hpp"
#include "kelvo/language/types/types.hpp"

#include <string>

namespace kelvo {

GraphAlgorithmRelationship *as_graph_algorithm(nb::handle h) {
	if (!h.ptr() || !nb::isinstance<GraphAlgorithmRelationship>(h) || !nb::inst_ready(h)) {
		return nullptr;
	}
	return nb::inst_ptr<GraphAlgorithmRelationship>(h);
}

namespace {

constexpr const char *kModule = "kelvo_duckdb.reasoners.graph.graph_proxies";

// The base's members a storage-less relationship does not have: reading one is an AttributeError,
// as on an object that never set it.
constexpr const char *kAbsentMembers[] = {
    "fstring",    "required",          "inverse",    "fk_on_source", "is_primitive_valued",
    "value_type", "value_column_name", "properties", "target_type",  "column_name",
};

// Stand-in reader: a Graph answers from its own field, an object standing in for one by the
// attribute of that name.
nb::object graph_field(nb::handle graph, nb::object Graph::*field, const char *name) {
	if (Graph *g = as_graph(graph)) {
		return g->*field;
	}
	return nb::getattr(graph, name);
}

void graph_algorithm_init(GraphAlgorithmRelationship *raw, nb::object graph, nb::object name, nb::object arity,
                          nb::object column_types, nb::kwargs kwargs) {
	nb::object model = graph_field(graph, &Graph::model, "model");
	new (raw) GraphAlgorithmRelationship();
	nb::handle self = nb::find(raw);
	nb::inst_mark_ready(self);
	GraphAlgorithmRelationship &r = *raw;
	r.model = std::move(model);
	r.graph = std::move(graph);
	set_relationship_name(self, name);
	r.algo_name = std::move(name);
	r.arity = std::move(arity);
	r.column_types = std::move(column_types);
	nb::dict params;
	for (auto [key, value] : kwargs) {
		params[key] = value;
	}
	r.kwargs = std::move(params);
	r.is_concept_to_concept = false;
	r.mapped_to = nb::none();
	r.source_concept_name.reset();
	r.target_concept_name.reset();
}

// A query of the model under the call of every column's variable, selecting each: a node
// variable through its identity column, a value as it is.
nb::object graph_algorithm_to_df(nb::handle self) {
	GraphAlgorithmRelationship &r = *as_graph_algorithm(self);
	nb::list variables, projections;
	size_t i = 0;
	for (nb::handle type : r.column_types) {
		const std::string alias = "var_" + std::to_string(i++);
		nb::str name(alias.c_str(), alias.size());
		if (as_type(type)) {
			nb::object value = nb::type<PrimitiveReference>()(type, name);
			variables.append(value);
			projections.append(value);
			continue;
		}
		nb::object node = concept_ref(type, name);
		variables.append(node);
		projections.append(reference_member(node, text_of(get_pk_column(type))));
	}
	nb::object query = new_query(r.model, nb::make_tuple(self(*nb::tuple(variables))));
	if (Query *own = as_query(query); own && nb::isinstance<nb::list>(own->projections)) {
		nb::list selected = nb::borrow<nb::list>(own->projections);
		for (nb::handle p : projections) {
			selected.append(p);
		}
	} else {
		query.attr("select")(*nb::tuple(projections));
	}
	return query.attr("to_df")();
}

// A node variable's key, as a value of the rule it stands in.
nb::object key_of(nb::handle variable) {
	return variable.attr(get_pk_column(variable));
}

nb::object joined(nb::object a, nb::object b) {
	return make_node(new FunctionCallExpression(nb::str("concat"), nb::list(nb::make_tuple(a, b))));
}

// An edge made in a rule from node variables needs the key that the rule derives it under, and an
// edge concept without identity keys gives none: the edge is named by its ends (and its weight), so
// the rule derives each edge once. Edges given with plain values keep the key the table draws.
nb::object derived_edge_key(nb::handle src, nb::handle dst, nb::handle weight) {
	nb::object key = joined(joined(key_of(src), nb::str("\x1f")), key_of(dst));
	if (!weight.is_none()) {
		key = joined(joined(key, nb::str("\x1f")), nb::borrow(weight));
	}
	return key;
}

// Which of the graph's concepts a proxy stands for.
struct Target {
	nb::object Graph::*field;
	const char *name;
	const char *proxy;
};
constexpr Target kNodes{&Graph::node_concept, "_node_concept", "GraphNodeProxy"};
constexpr Target kEdges{&Graph::edge_concept, "_edge_concept", "GraphEdgeProxy"};

// The proxy's target: the graph's node or edge concept, read anew each time.
nb::object target_of(const GraphProxy &p, const Target &target) {
	if (!p.graph.is_valid()) {
		raise_error(PyExc_AttributeError,
		            std::string("this ") + target.proxy + " belongs to no graph: it was made without its constructor");
	}
	return graph_field(p.graph, target.field, target.name);
}

template <class Proxy>
void bind_proxy(nb::class_<Proxy> &cls, const Target &field) {
	cls.def(
	       "__init__", [](Proxy *p, nb::object graph) { new (p) Proxy{{std::move(graph)}}; }, "graph"_a.none())
	    .def_prop_rw(
	        "graph",
	        [&field](Proxy &p) {
		        target_of(p, field);
		        return p.graph;
	        },
	        [](Proxy &p, nb::object g) { p.graph = std::move(g); }, nb::arg("value").none())
	    .def(
	        "__getattr__", [&field](Proxy &p, nb::str name) { return nb::getattr(target_of(p, field), name); },
	        "name"_a)
	    .def(
	        "__setattr__",
	        [&field](nb::handle self, nb::str name, nb::object value) {
		        Proxy &p = nb::cast<Proxy &>(self);
		        if (std::string(name.c_str()) == "graph") {
			        p.graph = std::move(value);
		        } else {
			        nb::setattr(target_of(p, field), name, value);
		        }
	        },
	        "name"_a, "value"_a.none());
}

} // namespace

void bind_graph_proxies(nb::module_ &) {
	nb::module_ m = submodule(kModule);
	nb::class_<GraphAlgorithmRelationship, Relationship> cls(m, "GraphAlgorithmRelationship",
	                                                         nb::type_slots(gc_slots<GraphAlgorithmRelationship>()));
	cls.def("__init__", &graph_algorithm_init, "graph"_a.none(), "name"_a.none(), "arity"_a.none(),
	        "column_types"_a.none(), "kwargs"_a);
	for (const char *absent : kAbsentMembers) {
		std::string message = std::string("'GraphAlgorithmRelationship' object has no attribute '") + absent + "'";
		cls.def_prop_ro(absent, [message](nb::handle) -> nb::object { raise_error(PyExc_AttributeError, message); });
	}
	cls.def_rw("algo_name", &GraphAlgorithmRelationship::algo_name, nb::arg("value").none())
	    .def_rw("graph", &GraphAlgorithmRelationship::graph, nb::arg("value").none())
	    .def_rw("arity", &GraphAlgorithmRelationship::arity, nb::arg("value").none())
	    .def_rw("column_types", &GraphAlgorithmRelationship::column_types, nb::arg("value").none())
	    .def_rw("kwargs", &GraphAlgorithmRelationship::kwargs, nb::arg("value").none())
	    .def(
	        "_sync_schema", [](nb::handle, nb::handle) {}, "source_concept"_a.none())
	    .def("__call__",
		     [](nb::handle self, nb::args args) { return make_node(new RelationshipCall(nb::borrow(self), args)); })
	    .def("to_df", &graph_algorithm_to_df)
	    .def("to_dict",
		     [](nb::handle self) { return graph_algorithm_to_df(self).attr("to_dict")("orient"_a = "records"); })
	    .def("inspect", [](nb::handle self) {
		    nb::object frame = graph_algorithm_to_df(self);
		    py_print(text_of(frame.attr("to_string")("index"_a = false)));
		    return nb::borrow(self);
	    });

	nb::class_<GraphNodeProxy> node(m, "GraphNodeProxy", nb::type_slots(gc_slots<GraphNodeProxy>()));
	bind_proxy(node, kNodes);
	node.def(
	        "new",
	        [](GraphNodeProxy &p, nb::args args, nb::kwargs kwargs) {
		        return target_of(p, kNodes).attr("new")(*args, **kwargs);
	        },
	        "args"_a, "kwargs"_a)
	    .def(
	        "ref",
	        [](GraphNodeProxy &p, nb::args args, nb::kwargs kwargs) {
		        return target_of(p, kNodes).attr("ref")(*args, **kwargs);
	        },
	        "args"_a, "kwargs"_a);

	nb::class_<GraphEdgeProxy> edge(m, "GraphEdgeProxy", nb::type_slots(gc_slots<GraphEdgeProxy>()));
	bind_proxy(edge, kEdges);
	edge.def(
	    "new",
	    [](GraphEdgeProxy &p, nb::object src, nb::object dst, nb::object weight) {
		    nb::object edge_concept = target_of(p, kEdges);
		    nb::dict given;
		    // Look-ups name stored nodes: such an edge is a plain fact, keyed as the table draws it.
		    auto variable = [](nb::handle end) {
			    if (!as_concept_reference(end)) {
				    return false;
			    }
			    nb::object fields = dict_field_or_none(end, "lookup_fields");
			    return fields.is_none() || nb::len(fields) == 0;
		    };
		    if (variable(src) && variable(dst) && nb::len(identity_scheme(edge_concept)) == 0) {
			    given["id"] = derived_edge_key(src, dst, weight);
		    }
		    for (auto [key, value] : {std::pair{"src", &src}, {"dst", &dst}, {"weight", &weight}}) {
			    if (!value->is_none()) {
				    given[key] = *value;
			    }
		    }
		    return edge_concept.attr("new")(**given);
	    },
	    "src"_a.none() = nb::none(), "dst"_a.none() = nb::none(), "weight"_a.none() = nb::none());
}

} // namespace kelvo
