// Reading a model's graph: the edge query, node identities and frames of relations. Our own
// declarations, references and graphs answer from their typed fields; anything else (the stand-ins
// callers pass, query objects, algorithm relationships) by attribute, where only AttributeError
// counts as absent.
#include "kelvo/reasoners/predictive/gnn/graph_data.hpp"

#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/module_attr.hpp"
#include "kelvo/common/core/statement_lock.hpp"
#include "kelvo/common/core/submodules.hpp"
#include "kelvo/common/state/model_state.hpp"
#include "kelvo/compile/graph/graph.hpp"
#include "kelvo/database/load/sql_text.hpp"
#include "kelvo/execution/pipeline/pipeline.hpp"
#include "kelvo/language/expr/concept_reference.hpp"
#include "kelvo/language/expr/nodes.hpp"
#include "kelvo/language/expr/property_reference.hpp"
#include "kelvo/language/query/query_objects.hpp"
#include "kelvo/language/schema/concept.hpp"
#include "kelvo/language/schema/member_fields.hpp"
#include "kelvo/language/schema/property.hpp"
#include "kelvo/reasoners/predictive/arrays.hpp"
#include "kelvo/reasoners/predictive/features/transformer.hpp"
#include "kelvo/reasoners/predictive/gnn/gnn.hpp"
#include "kelvo/reasoners/predictive/register.hpp"

#include <optional>

namespace kelvo::predictive {

namespace {

// Names the module binds on first access, from the modules that define them.
struct Rebound {
	// Both point at string literals. The same spelling names the attribute in its defining module
	// and in this one.
	const char *name, *module;
};
constexpr Rebound kRebound[] = {
    {"Concept", "kelvo_duckdb.concept"},           {"ConceptReference", "kelvo_duckdb.concept"},
    {"Property", "kelvo_duckdb.property"},         {"ForeignKey", "kelvo_duckdb.property"},
    {"Relationship", "kelvo_duckdb.relationship"}, {"PropertyReference", "kelvo_duckdb.expression"},
    {"PropertyTransformer", kTransformerModule},   {"get_concept_name", kTransformerModule},
};

// Python calls a module's __getattr__ when ordinary lookup misses. The branches therefore store
// what they find on the module, and later reads of that name no longer come here.
nb::object module_getattr(nb::str attr) {
	nb::module_ m = submodule(kDataModule);
	std::string name = nb::cast<std::string>(attr);
	if (name == "np") {
		nb::setattr(m, "np", nb::module_::import_("numpy"));
	} else if (name == "pd") {
		nb::setattr(m, "pd", nb::module_::import_("pandas"));
	} else if (name == "pa") {
		nb::object pa = nb::none();
		try {
			pa = nb::module_::import_("pyarrow");
			nb::module_::import_("pyarrow.compute");
		} catch (nb::python_error &e) {
			// A failed import means the library is absent; any other exception raised while
			// importing it still reaches the caller.
			if (!e.matches(PyExc_ImportError)) {
				throw;
			}
			// The reset matters when pyarrow itself imported but pyarrow.compute did not: pa
			// already holds the package, and a half-usable library must count as none.
			pa = nb::none();
		}
		// None is stored as well, so a failed import is not tried again on the next read.
		nb::setattr(m, "pa", pa);
	} else {
		// A name outside the table binds nothing here, and the lookup below then ends in
		// AttributeError.
		for (const Rebound &r : kRebound) {
			if (name == r.name) {
				nb::setattr(m, r.name, module_attr(r.module, r.name));
			}
		}
	}
	nb::object found = generic_attr_opt(m, name.c_str());
	if (!found.is_valid()) {
		raise_error(PyExc_AttributeError, std::string("module '") + kDataModule + "' has no attribute '" + name + "'");
	}
	return found;
}

// Turns an unset handle into Python's None, so readers of the fields can test is_none() without
// meeting an invalid object.
nb::object or_none(const nb::object &o) {
	return o.is_valid() ? o : nb::object(nb::none());
}

// A member's name as a link reads it: `_name` when the object has one, else `name`.
nb::object link_name(nb::handle rel) {
	if (PropertyReference *p = as_property_reference(rel)) {
		return p->name_;
	}
	if (is_declaration_like(rel)) {
		return member_name(rel, nb::none());
	}
	// Presence decides, not value: a `_name` that holds None is still the answer, and `name` is
	// not consulted.
	nb::object own = attr_opt(rel, "_name");
	return own.is_valid() ? own : nb::object(rel.attr("name"));
}

// Builds the condition in one of two call shapes: a member linking concepts is called with both
// ends, while a value-holding property is first bound to src and then called with dst alone. Typed
// objects are tested before attributes are probed.
nb::object call_rel_or_prop(nb::handle rel, nb::handle src, nb::handle dst) {
	if (PropertyReference *p = as_property_reference(rel)) {
		// The name is read afresh from src, so the condition hangs on the caller's variable and
		// not on whatever the reference was first taken from.
		return nb::getattr(src, p->name_)(dst);
	}
	if (is_declaration_like(rel)) {
		if (!member_links_concepts(rel)) {
			return new_property_reference(src, link_name(rel), rel)(dst);
		}
		return nb::borrow(rel)(src, dst);
	}
	if (attr_opt(rel, "prop_obj").is_valid()) {
		return nb::getattr(src, link_name(rel))(dst);
	}
	// Only a flag that is present and false selects the bound form; an object without the flag
	// falls through to the two-argument call.
	if (nb::object links = attr_opt(rel, "is_concept_to_concept"); links.is_valid() && !truthy(links)) {
		return new_property_reference(src, link_name(rel), rel)(dst);
	}
	return nb::borrow(rel)(src, dst);
}

nb::object aliased(nb::handle expr, const char *alias) {
	return nb::type<AliasedExpression>()(expr, alias);
}

nb::object compile_text(nb::handle query) {
	return compile_query_unless_replaced(query);
}

// Row (3, A, 5, B, 2.0) also yields (5, B, 3, A, 2.0). UNION ALL keeps duplicates, so a self-loop
// appears twice, as it does when whole_number_edges mirrors pairs itself. The base text is
// embedded twice and must therefore stand as a subquery.
std::string mirrored(const std::string &base) {
	const std::string pad(12, ' ');
	return "\n" + pad + "SELECT src, src_type, dst, dst_type, weight FROM (" + base + ")\n" + pad + "UNION ALL\n" +
	       pad + "SELECT dst, dst_type, src, src_type, weight FROM (" + base + ")\n" + std::string(8, ' ');
}

nb::object get_edges_query(nb::handle graph, bool undirected) {
	return py_text(edges_query(graph, undirected));
}

} // namespace

// Stand-in reader: tests hand preparation and inference plain estimators holding these fields.
EstimatorFields estimator_fields(nb::handle gnn) {
	if (nb::isinstance<GNN>(gnn)) {
		GNN &g = gnn_of(gnn);
		nb::object train_cname = g.train_cname ? nb::object(py_text(*g.train_cname)) : nb::object(nb::none());
		// The values are matched to EstimatorFields by position, and most share a type, so a
		// swapped pair would still compile. Keep this list, the one below and the struct in the
		// same order.
		return {g.model,         g.graph,          g.property_transformer, g.train_rel,   g.val_rel,
		        train_cname,     g.task_type,      g.node_to_idx,          g.idx_to_node, g.id_to_concept,
		        g.features_dict, g.edge_index_dict};
	}
	nb::object none = nb::none();
	// A missing task_type and one set to None both become empty text.
	nb::object task = attr_or(gnn, "task_type", nb::str(""));
	// Model, graph, transformer and the five dictionaries are required, so a missing one raises
	// AttributeError. Borrowing shares the dictionaries rather than copying them, which lets
	// preparation clear and fill the caller's own.
	return {gnn.attr("model"),
	        gnn.attr("graph"),
	        gnn.attr("property_transformer"),
	        attr_or(gnn, "train_rel", none),
	        attr_or(gnn, "val_rel", none),
	        attr_or(gnn, "train_cname", none),
	        task.is_none() ? std::string() : text_of(task),
	        nb::borrow<nb::dict>(gnn.attr("node_to_idx")),
	        nb::borrow<nb::dict>(gnn.attr("idx_to_node")),
	        nb::borrow<nb::dict>(gnn.attr("id_to_concept")),
	        nb::borrow<nb::dict>(gnn.attr("features_dict")),
	        nb::borrow<nb::dict>(gnn.attr("edge_index_dict"))};
}

// Stand-in reader: callers of get_df pass plain estimators.
nb::object estimator_model(nb::handle gnn) {
	return nb::isinstance<GNN>(gnn) ? gnn_of(gnn).model : nb::object(gnn.attr("model"));
}

GraphFields graph_fields(nb::handle g) {
	if (Graph *graph = as_graph(g)) {
		return {graph->model,        graph->directed,          graph->weighted,          or_none(graph->node_concept),
		        graph->edge_concept, or_none(graph->edge_src), or_none(graph->edge_dst), or_none(graph->edge_weight)};
	}
	raise_error(PyExc_TypeError, "a graph network reads a Graph of the graph reasoner, not " + repr_text(g));
}

std::optional<std::string> endpoint_concept_name(nb::handle rel) {
	if (rel.is_none()) {
		return std::nullopt;
	}
	if (PropertyReference *p = as_property_reference(rel)) {
		return member_target_concept_name(p->prop_obj);
	}
	if (is_declaration_like(rel)) {
		return member_target_concept_name(rel);
	}
	// A target name of None is treated like a missing one, and the declaration behind the member
	// is asked next.
	nb::object name = attr_or(rel, "target_concept_name", nb::none());
	if (name.is_none()) {
		if (nb::object prop = attr_opt(rel, "prop_obj"); prop.is_valid()) {
			name = attr_or(prop, "target_concept_name", nb::none());
		}
	}
	if (name.is_none()) {
		return std::nullopt;
	}
	return text_of(name);
}

nb::object relation_frame(nb::handle gnn_obj, nb::handle rel) {
	if (!rel.is_none()) {
		// An object that can produce its own frame is asked first, and the estimator's model is
		// then not touched.
		if (nb::object to_df = attr_opt(rel, "to_df"); to_df.is_valid()) {
			return to_df();
		}
	}
	return model_relation_frame(estimator_model(gnn_obj), rel);
}

nb::object index_get(nb::handle mapping, nb::handle key) {
	if (PyDict_Check(mapping.ptr())) {
		// A null result means either a missing key or a failed hash or comparison; the error
		// indicator tells them apart. The result is a borrowed reference, hence the borrow below.
		PyObject *v = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
		if (!v && PyErr_Occurred()) {
			throw nb::python_error();
		}
		return v ? nb::borrow(v) : nb::object(nb::none());
	}
	return mapping.attr("get")(key);
}

nb::object data_lib(const char *name) {
	// The read goes through the module's attributes, so the first one for a library triggers
	// module_getattr and later ones see whatever is bound there.
	return submodule(kDataModule).attr(name);
}

std::string edges_query(nb::handle graph, bool undirected) {
	GraphFields g = graph_fields(graph);
	// Both ends start as the graph's node concept, and an end whose own concept resolves replaces
	// it. The two ends can thus be different node types.
	nb::object src_concept = g.node_concept, dst_concept = g.node_concept;
	if (nb::object c = concept_named(g.model, endpoint_concept_name(g.edge_src)); c.is_valid()) {
		src_concept = c;
	}
	if (nb::object c = concept_named(g.model, endpoint_concept_name(g.edge_dst)); c.is_valid()) {
		dst_concept = c;
	}
	// The ends get separate variables even when they share a concept, so one result row can pair
	// two different nodes.
	nb::object src = concept_variable(src_concept, "src_ref");
	nb::object dst = concept_variable(dst_concept, "dst_ref");
	nb::object edge = concept_variable(g.edge_concept, "edge_ref");
	nb::object members = concept_members(g.edge_concept);
	auto has_member = [&](const char *name) { return !members.is_none() && contains(members, nb::str(name)); };
	// The name alone is not enough: a concept called Edge without src and dst members is read
	// through the graph's declared edge members.
	bool builtin = concept_name_text(g.edge_concept) == "Edge" && has_member("src") && has_member("dst");

	// The aliases are a contract: graph_edges and mirrored look the columns up by these names. The
	// type columns hold constant text, the same in each row of the base query.
	nb::object query = select_query(
	    g.model, {aliased(src.attr("id"), "src"), aliased(py_text(concept_name_text(src_concept)), "src_type"),
		          aliased(dst.attr("id"), "dst"), aliased(py_text(concept_name_text(dst_concept)), "dst_type")});
	nb::object src_link = builtin ? g.edge_concept.attr("src") : g.edge_src;
	nb::object dst_link = builtin ? g.edge_concept.attr("dst") : g.edge_dst;
	// Both links start from the edge variable, so an edge row is what joins a source to a target.
	nb::object src_condition = call_rel_or_prop(src_link, edge, src);
	nb::object dst_condition = call_rel_or_prop(dst_link, edge, dst);
	add_filter(query, src_condition);
	add_filter(query, dst_condition);
	nb::object weight;
	if (builtin && truthy(g.weighted) && has_member("weight")) {
		weight = aliased(edge.attr("weight"), "weight");
	} else if (!builtin && truthy(g.weighted) && !g.edge_weight.is_none()) {
		// The weight may arrive as a reference or as a declaration. It is reduced to its
		// declaration and bound again to edge_ref, so the weight comes from the same edge row as
		// the two ends.
		nb::object decl = g.edge_weight;
		if (PropertyReference *p = as_property_reference(g.edge_weight)) {
			decl = p->prop_obj;
		} else if (!is_declaration_like(g.edge_weight)) {
			decl = attr_or(g.edge_weight, "prop_obj", g.edge_weight);
		}
		weight = aliased(new_property_reference(edge, link_name(g.edge_weight), decl), "weight");
	} else {
		// Unweighted graphs land here, and so do weighted ones with no weight member to read. The
		// column must exist either way, since mirrored selects it by name.
		weight = aliased(nb::float_(1.0), "weight");
	}
	add_projection(query, weight);
	std::string base = nb::cast<std::string>(compile_text(query));
	return undirected ? mirrored(base) : base;
}

} // namespace kelvo::predictive

namespace kelvo {

void register_predictive_data() {
	using namespace predictive;
	nb::module_ m = submodule(kDataModule);
	// The hook is set as a plain module attribute, where Python looks for it after a failed
	// lookup.
	nb::setattr(m, "__getattr__", nb::cpp_function(&module_getattr, "name"_a));
	m.def("call_rel_or_prop", &call_rel_or_prop, "rel"_a, "src"_a, "dst"_a,
	      "The condition that links src to dst through rel, for a where clause.");
	m.def("get_edges_query", &get_edges_query, "graph"_a, "undirected"_a = false,
	      "The SQL text of the graph's edges (src, src_type, dst, dst_type, weight), in both directions when "
	      "undirected.");
	m.def("resolve_concept_name", &resolve_concept_name, "expr"_a.none(),
	      "The name of the concept behind an expression, or None.");
	m.def(
	    "get_gnn_pk_column", [](nb::handle cpt) { return py_text(gnn_pk_column(cpt)); }, "concept"_a,
	    "The single identity column of a node concept (\"id\" when it declares none).");
	m.def("get_df", &relation_frame, "gnn_obj"_a, "rel"_a.none(),
	      "A pandas frame of a query, concept, concept reference, member or member reference.");
	// Adds prepare_gnn_data to the same module, next to the readers it builds on.
	bind_graph_prepare(m);
}

} // namespace kelvo
