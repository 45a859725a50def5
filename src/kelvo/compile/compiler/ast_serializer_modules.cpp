// kelvo_duckdb.compiler.ast_serializer, .ast_serializer_graph and .ast_serializer_query: the
// node-text serializer's three modules over the lowering of node_lowering.hpp.
#include "kelvo/compile/compiler/binders.hpp"
#include "kelvo/compile/compiler/graph_algorithm_node.hpp"
#include "kelvo/compile/compiler/node_lowering.hpp"
#include "kelvo/compile/compiler/node_text.hpp"
#include "kelvo/compile/compiler/ordered_var_set.hpp"
#include "kelvo/compile/compiler/query_analysis.hpp"
#include "kelvo/compile/compiler/scalar_context.hpp"

#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/gc.hpp"
#include "kelvo/common/core/subclass.hpp"
#include "kelvo/common/core/submodules.hpp"
#include "kelvo/compile/graph/graph_algorithm.hpp"
#include "kelvo/database/load/sql_text.hpp"
#include "kelvo/language/expr/nodes.hpp"
#include "kelvo/language/paths/path_walks.hpp"
#include "vesk/nodetext/kinds.hpp"
#include "vesk/nodetext/percent.hpp"

namespace kelvo {

namespace {

constexpr const char *kNodes = "kelvo_duckdb.compiler.ast_serializer";
constexpr const char *kGraph = "kelvo_duckdb.compiler.ast_serializer_graph";
constexpr const char *kQueries = "kelvo_duckdb.compiler.ast_serializer_query";

nb::str escape_value(nb::handle value) {
	return py_text(escaped_field_text(value));
}

nb::str serialize_node(nb::handle value) {
	return py_text(element_node_text(value));
}

nb::object serialize_query(nb::handle query) {
	return query_node_text(query);
}

// The module reads `_CURRENT_SCALAR_AGG_IDS` through its class, so each thread sees its own set.
void give_scalar_context(nb::module_ &m) {
	// Python runs a property only when it is found on an object's class, so setting one on the
	// module itself would just hand back the property object. Hence the subclass of `ModuleType`
	// that carries it.
	nb::object property = nb::module_::import_("builtins").attr("property");
	nb::dict ns;
	ns["_CURRENT_SCALAR_AGG_IDS"] = property(nb::cpp_function(
	    [](nb::handle) { return scalar_ids_object(thread_scalar_ids()); }, nb::name("_CURRENT_SCALAR_AGG_IDS")));
	nb::object cls = make_subclass("_SerializerModule", nb::module_::import_("types").attr("ModuleType"), ns, kNodes);
	// Python lets a module change its class only to a subclass of `ModuleType`. From here on each
	// read of the name calls the getter, so a value is never frozen at import.
	nb::setattr(m, "__class__", cls);
}

void bind_nodes_module() {
	nb::module_ m = submodule(kNodes);
	m.attr("_RPQ_MARKER_NAME") = py_text(std::string(nt::kRpqMarkerName));
	// Maps the name of each path accessor to the column that holds its value.
	nb::dict accessors;
	for (auto [name, column] :
	     {std::pair{"PathTraversalNodeIndex", "step"}, std::pair{"PathTraversalNodeAt", "node_id"},
	      std::pair{"PathRelationshipFieldsIndex", "step"}, std::pair{"PathRelationshipFieldsFieldIndex", "fidx"},
	      std::pair{"PathRelationshipFieldsField", "field_1"}}) {
		accessors[name] = column;
	}
	m.attr("_PATH_ACCESSOR_COLUMNS") = accessors;
	m.def("escape", &escape_value, "s"_a.none(), "The field encoder of node text.");
	m.def(
	    "sql_string_literal", [](nb::handle value) { return py_text(sql_string_literal(text_form(value))); },
	    "value"_a.none());
	m.def("serialize_node", &serialize_node, "node"_a.none(), "The node text of one element.");
	m.def(
	    "_serialize_rpq_marker",
	    [](nb::handle result) {
		    // Checked here so that a wrong argument from Python ends in a TypeError before
		    // `rpq_marker` sees it.
		    if (!as_rpq_path_result(result)) {
			    raise_error(PyExc_TypeError, "_serialize_rpq_marker takes an RpqPathResult");
		    }
		    // Each call gets a fresh lowering context that starts from the calling thread's scalar
		    // ids, as the other entry points do.
		    Lowering cx{thread_scalar_ids()};
		    return py_text(write_text(rpq_marker(cx, result)));
	    },
	    "rpq_result"_a.none());
	give_scalar_context(m);
}

void bind_graph_module() {
	nb::module_ m = submodule(kGraph);
	m.attr("ALGO_COLUMNS") = algo_columns();
	m.def("escape", &graph_escape, "s"_a.none(),
	      "The graph node's field encoder: empty for any value that tests false.");
	m.def(
	    "_serialize_graph_algorithm",
	    [](nb::handle call) {
		    // The order of the tests matters: the cast to `RelationshipCall` is only valid once
		    // the kind is known, and `||` skips it otherwise.
		    if (kind_of(call) != ExprKind::RelationshipCall ||
			    !as_graph_algorithm(nb::cast<RelationshipCall &>(call).rel)) {
			    raise_error(PyExc_TypeError, "_serialize_graph_algorithm takes a call of a graph algorithm");
		    }
		    Lowering cx{thread_scalar_ids()};
		    return py_text(write_text(graph_algorithm_node(cx, call)));
	    },
	    "call"_a.none());
}

void bind_queries_module() {
	nb::module_ m = submodule(kQueries);
	m.def("_dedup_key", &dedup_key, "item"_a.none());
	// The set holds Python objects that may refer back to it, so it takes part in Python's cycle
	// collection through these slots.
	nb::class_<OrderedVarSet>(m, "_OrderedVarSet", nb::type_slots(gc_slots<OrderedVarSet>()))
	    .def(nb::init<>())
	    .def_ro("_d", &OrderedVarSet::d)
	    .def(
	        "add", [](OrderedVarSet &s, nb::handle item) { s.add(item); }, "item"_a.none())
	    .def(
	        "update", [](OrderedVarSet &s, nb::handle items) { s.update(items); }, "items"_a.none())
	    .def(
	        "__contains__", [](OrderedVarSet &s, nb::handle item) { return s.contains(item); }, "item"_a.none())
	    .def("__iter__", [](OrderedVarSet &s) { return nb::iter(s.d.attr("values")()); })
	    .def("__bool__", [](OrderedVarSet &s) { return s.size() > 0; })
	    .def("__len__", [](OrderedVarSet &s) { return s.size(); });
	m.def("_apply_presence_semantics", &apply_presence_semantics, "node"_a.none());
	m.def(
	    "expressions_equal", [](nb::handle a, nb::handle b) { return expressions_equal(a, b); }, "a"_a.none(),
	    "b"_a.none());
	m.def(
	    "collect_all_aggs",
	    [](nb::handle node, nb::list all_aggs) {
		    // Collected apart first and appended afterwards: the caller's list is extended in
		    // place, keeps what it already held, and stays unchanged if the walk throws.
		    std::vector<nb::object> found;
		    collect_all_aggs(node, found);
		    for (const nb::object &a : found) {
			    all_aggs.append(a);
		    }
	    },
	    "node"_a.none(), "all_aggs"_a);
	m.def("serialize_query", &serialize_query, "query"_a.none(), "The node text of a query or a set operation.");
	// Takes the node module as already filled: the names copied below are read from it now, so
	// `bind_nodes_module` has to run before this.
	nb::module_ nodes = submodule(kNodes);
	m.attr("ast_serializer") = nodes;
	for (const char *name : {"escape", "serialize_node", "sql_string_literal"}) {
		m.attr(name) = nodes.attr(name);
	}
}

} // namespace

std::string element_node_text(nb::handle value) {
	Lowering cx{thread_scalar_ids()};
	// Lowering may yield no node at all, and the text is then empty.
	std::optional<nt::Node> node = lower(cx, value);
	return node ? write_text(*node) : std::string();
}

std::string escaped_field_text(nb::handle value) {
	// None becomes an empty field here, before `field_text` could turn it into text.
	return value.is_none() ? std::string() : vesk::escape(field_text(value));
}

nb::object query_node_text(nb::handle query) {
	Lowering cx{thread_scalar_ids()};
	return py_text(write_text(lower_query(cx, query)));
}

nb::object query_key_text(nb::handle query) {
	// Follows the same path as `query_node_text` except for the second field of the context, set
	// to true here, so the two texts of one query need not be interchangeable.
	Lowering cx{thread_scalar_ids(), true};
	return py_text(write_text(lower_query(cx, query)));
}

// The order counts: the queries module copies functions out of the nodes module, which must be
// bound by then.
void bind_ast_serializer(nb::module_ &) {
	bind_nodes_module();
	bind_graph_module();
	bind_queries_module();
}

} // namespace kelvo
