// The beginning of the graph reasoner: the class the query serializer writes nodes for, and the
// prescriptive reasoner's read of solved values, which its own area binds.
#include "kelvo/core/gc.hpp"
#include "kelvo/core/interp.hpp"
#include "kelvo/core/submodules.hpp"
#include "kelvo/reasoners/binders.hpp"
#include "kelvo/reasoners/graph_algorithm.hpp"
#include "kelvo/reasoners/values_expression.hpp"

namespace kelvo {

GraphAlgorithmRelationship *as_graph_algorithm(nb::handle h) {
	if (!h.ptr() || !nb::isinstance<GraphAlgorithmRelationship>(h) || !nb::inst_ready(h)) {
		return nullptr;
	}
	return nb::inst_ptr<GraphAlgorithmRelationship>(h);
}

ProblemVariableValuesExpression *as_values_expression(nb::handle h) {
	if (!h.ptr() || !nb::isinstance<ProblemVariableValuesExpression>(h) || !nb::inst_ready(h)) {
		return nullptr;
	}
	return nb::inst_ptr<ProblemVariableValuesExpression>(h);
}

namespace {

// Its name is the algorithm's; it links no concepts, so no valued-link or storage rule takes it.
void graph_algorithm_init(GraphAlgorithmRelationship *self, nb::object graph, nb::object algo_name, nb::object kwargs) {
	new (self) GraphAlgorithmRelationship();
	self->name = algo_name;
	self->name_text = text_of(algo_name);
	self->algo_name = std::move(algo_name);
	self->graph = graph;
	self->model = attr_or(graph, "model", nb::none());
	self->kwargs = kwargs.is_none() ? nb::dict() : std::move(kwargs);
	self->is_concept_to_concept = false;
	self->mapped_to = nb::none();
	self->inverse = nb::none();
	self->properties = nb::dict();
	self->target_type = nb::none();
}

} // namespace

void bind_reasoner_beginnings(nb::module_ &) {
	nb::module_ graph = submodule("kelvo_duckdb.reasoners.graph.graph");
	nb::class_<GraphAlgorithmRelationship, Relationship>(graph, "GraphAlgorithmRelationship",
	                                                     nb::type_slots(gc_slots<GraphAlgorithmRelationship>()))
	    .def("__init__", &graph_algorithm_init, "graph"_a.none(), "algo_name"_a.none(), "kwargs"_a.none() = nb::none())
	    .def_rw("algo_name", &GraphAlgorithmRelationship::algo_name, nb::arg("value").none())
	    .def_rw("graph", &GraphAlgorithmRelationship::graph, nb::arg("value").none())
	    .def_rw("kwargs", &GraphAlgorithmRelationship::kwargs, nb::arg("value").none())
	    .def("__call__", [](nb::handle self, nb::args args) {
		    return make_node(new RelationshipCall(nb::borrow(self), nb::list(args)));
	    });
	submodule("kelvo_duckdb.reasoners.graph").attr("GraphAlgorithmRelationship") =
	    graph.attr("GraphAlgorithmRelationship");
}

} // namespace kelvo
