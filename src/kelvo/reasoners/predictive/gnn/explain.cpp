// kelvo_duckdb.reasoners.predictive.predictive_explain: one prediction explained as node and edge
// weights, written to the estimator's two working tables and read through views restricted to the
// explained node and the concepts over them.
#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/module_attr.hpp"
#include "kelvo/common/core/python_functions.hpp"
#include "kelvo/common/core/statement_lock.hpp"
#include "kelvo/common/core/submodules.hpp"
#include "kelvo/common/state/model_state.hpp"
#include "kelvo/database/load/sql_text.hpp"
#include "kelvo/language/schema/concept.hpp"
#include "kelvo/language/schema/property.hpp"
#include "kelvo/reasoners/predictive/gnn/gnn.hpp"
#include "kelvo/reasoners/predictive/gnn/graph_data.hpp"
#include "kelvo/reasoners/predictive/gnn/predict_methods.hpp"
#include "kelvo/reasoners/predictive/lazy_imports.hpp"
#include "kelvo/reasoners/predictive/owned_objects.hpp"
#include "kelvo/reasoners/predictive/prediction_shape.hpp"

namespace kelvo::predictive {

namespace {

constexpr const char *kExplainModule = "kelvo_duckdb.reasoners.predictive.predictive_explain";

// These serve readers of the module's attributes; the code below reaches the two classes through
// nb::type instead.
constexpr LazyImport kImports[] = {
    {"Concept", "kelvo_duckdb.concept", "Concept"},
    {"Property", "kelvo_duckdb.property", "Property"},
};

// The explained node's one-hop edges when the estimator has no network: an endpoint is a
// (concept, row) pair, so a node of another concept with the same row index is not the target.
void neighbourhood_weights(const GNN &g, nb::handle target_id, nb::handle src_cname, nb::list &node_weights,
                           nb::list &edge_weights) {
	// A target that has no row in this concept adds nothing, and explain() then writes just the
	// target's own node row.
	nb::object target_idx = index_get(g.node_to_idx[src_cname], target_id);
	if (target_idx.is_none()) {
		return;
	}
	// A flat weight: with no network there is nothing to rank neighbours by, so they all sit
	// equally below the target's 1.0.
	nb::float_ weight(0.8);
	for (auto [etype, pairs] : g.edge_index_dict) {
		// An edge type is a triple with the source concept at 0 and the destination concept at 2.
		// For a target at row 3 of A, the pair (3, 7) under (A, r, B) matches, while (2, 3) does
		// not, since its 3 is a row of B.
		nb::object src_type = etype[nb::int_(0)], dst_type = etype[nb::int_(2)];
		bool src_side = src_type.equal(src_cname), dst_side = dst_type.equal(src_cname);
		if (!src_side && !dst_side) {
			continue;
		}
		for (nb::handle pair : pairs) {
			nb::object u = pair[nb::int_(0)], v = pair[nb::int_(1)];
			// A self-loop on the target is taken once per end, as each end records it.
			int taken = (src_side && u.equal(target_idx)) + (dst_side && v.equal(target_idx));
			for (int i = 0; i < taken; ++i) {
				// Pairs hold row indexes, while the tables hold identities, so each end is mapped
				// back through its own concept's dict.
				nb::object source = nb::object(g.idx_to_node[src_type])[u];
				nb::object dest = nb::object(g.idx_to_node[dst_type])[v];
				edge_weights.append(nb::make_tuple(source, dest, weight));
				node_weights.append(nb::make_tuple(source, weight));
				node_weights.append(nb::make_tuple(dest, weight));
			}
		}
	}
}

// Appends to the lists instead of replacing them, so the target's own entry stays first, which the
// first-one-wins rule in explain() depends on.
void extend_with(nb::list &node_weights, nb::list &edge_weights, nb::handle result) {
	// Exactly two lists, as the explainers give them.
	nb::object unpacked = nb::steal(PySequence_Tuple(result.ptr()));
	// PySequence_Tuple returns null with the Python error already set when the result is not
	// iterable.
	if (!unpacked.is_valid()) {
		throw nb::python_error();
	}
	// Checked before either list is touched, so a result of the wrong length adds no entries.
	if (nb::len(unpacked) != 2) {
		raise_error(PyExc_ValueError, "an explainer gave " + std::to_string(nb::len(unpacked)) +
		                                  " results where two lists were expected");
	}
	for (nb::handle entry : nb::iter(unpacked[0])) {
		node_weights.append(entry);
	}
	for (nb::handle entry : nb::iter(unpacked[1])) {
		edge_weights.append(entry);
	}
}

// Makes a concept that reads from `view`, then sets one property on it per member. For a concept
// named C, the member weight of type Float gives the text "{Concept:C} has
// {Primitive:Float:weight}", and the property is reached as cpt.weight.
nb::object declare_concept(nb::handle model, const std::string &name, const std::string &view,
                           std::initializer_list<std::pair<const char *, const char *>> members) {
	nb::object cpt = nb::type<Concept>()(model, py_text(name), "table_name"_a = py_text(view));
	for (auto [member, type] : members) {
		nb::setattr(cpt, member,
		            nb::type<Property>()(model, py_text("{Concept:" + concept_name_text(cpt) +
		                                                "} has {Primitive:" + type + ":" + member + "}")));
	}
	return cpt;
}

// Collects all weights first and touches the database after that, so an explainer that raises
// leaves the previous tables in place. The table and view names depend on gnn_name alone: a second
// call on the same estimator drops and rebuilds the same four objects, and the concepts of the
// first call name the views that were replaced.
nb::tuple explain(nb::handle self, nb::handle target_id, nb::handle top_k, nb::handle method, nb::handle noise_std) {
	GNN &g = gnn_of(self);
	bool has_torch = truthy(module_attr(kTorchModule, "HAS_TORCH_PYG"));
	nb::list node_weights, edge_weights;
	// Entered before any explainer runs, so the target keeps weight 1.0 even when an explainer
	// lists it again with another value.
	node_weights.append(nb::make_tuple(target_id, 1.0));
	// Must come before working_concept, which takes the first key of this dict when no training
	// concept is set.
	if (g.node_to_idx.size() == 0) {
		raise_error(PyExc_RuntimeError,
		            "GNN.explain: this estimator has no graph data yet -- call fit() before explain().");
	}
	nb::object con = model_con(g.model);
	std::string view_node = "explain_nodes_" + g.gnn_name, view_edge = "explain_edges_" + g.gnn_name;
	OwnedObject nodes{"vesk_explain_nodes_" + g.gnn_name, "explanation table"},
	    edges{"vesk_explain_edges_" + g.gnn_name, "explanation table"}, nodes_view{view_node, "explanation view"},
	    edges_view{view_edge, "explanation view"};
	// All four names are checked before the first DROP below, so a name held by something else
	// stops the call while nothing has been changed yet.
	check_owned(con, {nodes, edges, nodes_view, edges_view}, "GNN.explain");
	check_companion_free(g.model, "ExplainNode_" + g.gnn_name, view_node, "GNN.explain");
	check_companion_free(g.model, "ExplainEdge_" + g.gnn_name, view_edge, "GNN.explain");
	nb::object src_cname = working_concept(g);
	nb::str task = py_text(g.task_type);
	// The torch explainer needs the package, the trained model and its graph data together. If one
	// is absent the numpy model is tried, so an estimator trained on numpy is explained by it even
	// where torch is installed; the plain neighbourhood comes last.
	if (has_torch && !g.torch_model.is_none() && !g.pyg_data.is_none()) {
		extend_with(node_weights, edge_weights,
		            call_module_function(kTorchModule, "explain_gnn_local", g.torch_model, g.pyg_data, target_id,
		                                 g.node_to_idx, g.idx_to_node, src_cname, task, top_k, method, noise_std));
	} else if (!g.numpy_model.is_none()) {
		extend_with(node_weights, edge_weights,
		            module_attr(kNumpyModule, "explain_gnn_numpy")(g.numpy_model, g.numpy_state, target_id,
		                                                           g.node_to_idx, g.idx_to_node, src_cname, task, top_k,
		                                                           noise_std, "seed"_a = g.seed));
	} else {
		neighbourhood_weights(g, target_id, src_cname, node_weights, edge_weights);
	}

	auto run = [&](const std::string &sql) { run_statement(con, sql); };
	std::string node_tbl = quote_identifier(nodes.name);
	std::string edge_tbl = quote_identifier(edges.name);
	nb::object target_text = str_of(target_id);
	// The view text carries the target as a quoted literal, since a view definition cannot keep
	// bound parameters; the inserts bind theirs. Both use the target's text form, and they must
	// agree or the views would select no rows.
	std::string lit_target = sql_string_literal(text_of(target_id));
	run("DROP TABLE IF EXISTS " + node_tbl + ";");
	run("DROP TABLE IF EXISTS " + edge_tbl + ";");
	run("CREATE TABLE " + node_tbl + " (target_id VARCHAR, node_id VARCHAR, weight DOUBLE);");
	run("CREATE TABLE " + edge_tbl + " (target_id VARCHAR, src_id VARCHAR, dst_id VARCHAR, weight DOUBLE);");
	// Marked right after creation, as the counterpart of check_owned above, which the next call
	// runs against these same names.
	mark_owned(con, nodes, ObjectKind::Table);
	mark_owned(con, edges, ObjectKind::Table);

	// The first entry of a node, or of a pair, is the one kept; identities compare as the host's.
	nb::set seen_nodes, seen_edges;
	std::string insert_node = "INSERT INTO " + node_tbl + " VALUES (?, ?, ?);";
	for (nb::handle entry : node_weights) {
		nb::object nid = entry[nb::int_(0)];
		// The set holds the Python objects and the column their text: 1 and 1.0 are equal and give
		// one row, while 1 and "1" are different and give two rows that read alike. Identities
		// must be hashable.
		if (seen_nodes.contains(nid)) {
			continue;
		}
		run_statement(con, insert_node, nb::make_tuple(target_text, str_of(nid), nb::float_(entry[nb::int_(1)])));
		seen_nodes.add(nid);
	}
	std::string insert_edge = "INSERT INTO " + edge_tbl + " VALUES (?, ?, ?, ?);";
	for (nb::handle entry : edge_weights) {
		nb::object src = entry[nb::int_(0)], dst = entry[nb::int_(1)];
		// Direction counts, so (a, b) and (b, a) are two edges. The weight is not part of the key,
		// so a repeated pair with another weight is dropped, such as the second record of a
		// self-loop.
		nb::tuple pair = nb::make_tuple(src, dst);
		if (seen_edges.contains(pair)) {
			continue;
		}
		run_statement(con, insert_edge,
		              nb::make_tuple(target_text, str_of(src), str_of(dst), nb::float_(entry[nb::int_(2)])));
		seen_edges.add(pair);
	}

	// Replaced only after the tables are filled, and made before the concepts below, which refer
	// to them by name.
	run("DROP VIEW IF EXISTS " + quote_identifier(view_node) + ";");
	run("DROP VIEW IF EXISTS " + quote_identifier(view_edge) + ";");
	run("CREATE VIEW " + quote_identifier(view_node) + " AS SELECT node_id AS node, weight FROM " + node_tbl +
	    " WHERE target_id = " + lit_target + ";");
	run("CREATE VIEW " + quote_identifier(view_edge) + " AS SELECT src_id AS src, dst_id AS dst, weight FROM " +
	    edge_tbl + " WHERE target_id = " + lit_target + ";");
	mark_owned(con, nodes_view, ObjectKind::View);
	mark_owned(con, edges_view, ObjectKind::View);

	// The member names must match the view's column aliases, node and weight here, src, dst and
	// weight for the edges.
	nb::object exp_node =
	    declare_concept(g.model, "ExplainNode_" + g.gnn_name, view_node, {{"node", "String"}, {"weight", "Float"}});
	nb::object exp_edge = declare_concept(g.model, "ExplainEdge_" + g.gnn_name, view_edge,
	                                      {{"src", "String"}, {"dst", "String"}, {"weight", "Float"}});
	return nb::make_tuple(exp_node, exp_edge);
}

} // namespace

void bind_predictive_explain(nb::class_<GNN> &cls) {
	nb::module_ m = submodule(kExplainModule);
	// The defaults live only in this signature text; the C++ function declares none and receives
	// all five values. The same defaults are written again for the GNN method below, so a change
	// to one needs the same change in the other.
	define_python_function(m, "explain", "gnn, target_id, top_k=5, method='ood_robust', noise_std=0.1",
	                       "gnn, target_id, top_k, method, noise_std",
	                       nb::cpp_function(&explain, "gnn"_a, "target_id"_a.none(), "top_k"_a.none(),
	                                        "method"_a.none(), "noise_std"_a.none()),
	                       nullptr);
	m.def("__getattr__", [](nb::str name) { return lazy_getattr(kExplainModule, kImports, name); });
	add_forwarding_method(cls, "explain", "self, target_id, top_k=5, method='ood_robust', noise_std=0.1",
	                      "self, target_id, top_k, method, noise_std", kExplainModule, "explain",
	                      "Builds GNNExplainer-style node/edge weight tables for `target_id`.\n"
	                      "See predictive_explain.explain.");
}

} // namespace kelvo::predictive
