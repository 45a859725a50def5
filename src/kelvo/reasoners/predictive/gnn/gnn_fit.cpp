// Training an estimator and scoring its validation split. Scoring reports and never fails the
// fit: a metric describes the model, it does not make it.
#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/fields.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/module_attr.hpp"
#include "kelvo/common/core/pyio.hpp"
#include "kelvo/common/core/statement_lock.hpp"
#include "kelvo/common/state/model_state.hpp"
#include "kelvo/reasoners/predictive/arrays.hpp"
#include "kelvo/reasoners/predictive/gnn/gnn.hpp"
#include "kelvo/reasoners/predictive/metrics.hpp"
#include "kelvo/reasoners/predictive/relations.hpp"

#include <nanobind/stl/string.h>

namespace kelvo::predictive {

namespace {

// fit() prints this after a numpy training and may append a sentence such as " 2 logic
// constraint(s) enforced.", so the text has to end as a complete sentence.
constexpr const char *kNumpyNotice =
    "Vesk GNN: torch/torch_geometric not available -- trained with the numpy backend. Same architecture "
    "(2-layer hetero SAGE, same per-relation message passing, same high/low-pass selection) and the same "
    "training objective; no GPU, and explain() is supported but slower.";

constexpr const char *kFallbackWarning =
    "WARNING: torch/torch_geometric not available -- falling back to a structure-blind 1-nearest-neighbor model "
    "over raw node features. This does NOT perform any graph message passing and is not equivalent to the "
    "requested GNN; predictions may differ materially from a real GNN trained on the same data.";

// Lines 5 and 7 keep their "--" in one column, and line 6 continues line 5's text.
constexpr const char *kFallbackRefusal =
    "GNN requires torch and torch_geometric, which are not importable here, and the structure-blind fallback "
    "was not requested.\n"
    "\n"
    "The fallback is a 1-nearest-neighbor model over raw node features. It performs NO graph message passing, "
    "so it ignores the edges entirely -- its predictions are not approximations of a GNN's, they come from a "
    "different model. It returns results rather than failing, which is why this now refuses by default: a run "
    "that silently substitutes it exits 0 and prints an authoritative-looking table.\n"
    "\n"
    "  pip install 'kelvo-duckdb[gnn]'  -- installs torch/torch_geometric, and is\n"
    "                                      the fix on any normal machine.\n"
    "  GNN(..., allow_fallback=True)    -- proceed with 1-NN anyway, deliberately.\n"
    "\n"
    "In a browser (Pyodide/wasm) the first option does not exist: torch publishes no emscripten wheel, so "
    "allow_fallback=True is the only way to run a GNN template there, and its numbers are 1-NN numbers.";

// The high-pass switch of each edge type: an edge homophily of at most 0.3 over the training labels
// sends differences.
nb::dict high_pass_switch(const GNN &g, nb::handle train_df, nb::handle cname) {
	// The labels come from the training rows alone, so validation labels have no part in choosing
	// how a relation passes messages.
	nb::object labels = call_module_function(kNumpyModule, "training_node_labels", g.node_to_idx, cname, train_df,
	                                         nb::str(g.task_type.data(), g.task_type.size()));
	nb::dict scores = nb::cast<nb::dict>(
	    call_module_function(kNumpyModule, "classify_relationship_homophily_numpy", labels, g.edge_index_dict));
	nb::dict out;
	nb::object bound = nb::float_(0.3);
	for (auto [edge_type, score] : scores) {
		// Comparing through Python accepts whatever number type the score has. A score of 0.3
		// gives True, 0.31 gives False, and so does NaN, since it compares false with everything.
		// A result of -1 means the comparison itself raised, and that error is passed on.
		int high = PyObject_RichCompareBool(score.ptr(), bound.ptr(), Py_LE);
		if (high < 0) {
			throw nb::python_error();
		}
		out[edge_type] = nb::bool_(high == 1);
	}
	return out;
}

// The thread count the model's database works with, which the array backend takes as its own.
std::int64_t connection_threads(nb::handle model) {
	// Without a connection, or when the query gives no row, the count is 0.
	nb::object con = model_con(model);
	if (con.is_none()) {
		return 0;
	}
	nb::object row = fetch_one(con, nb::str("SELECT current_setting('threads')"));
	return row.is_none() ? 0 : nb::cast<std::int64_t>(nb::int_(row[nb::int_(0)]));
}

// The concept comes from working_concept and not from the last argument, which goes unused like
// the validation frame. Each usable training row contributes the node's feature row and its label
// to the nearest-neighbour model.
void fit_fallback(nb::handle self, nb::handle train_df, nb::handle /*val_df*/, nb::handle /*train_cname*/) {
	GNN &g = gnn_of(self);
	// fit() gets here only when the flag is true, but the method is also bound to Python as
	// _fit_fallback, and a direct call has to meet the same refusal.
	if (!truthy(g.allow_fallback)) {
		raise_error(PyExc_RuntimeError, kFallbackRefusal);
	}
	py_print(kFallbackWarning);
	nb::object cname = working_concept(g);
	nb::object features = g.features_dict[cname];
	nb::object index = g.node_to_idx[cname];
	nb::list rows, labels;
	// A frame without columns has no key or label column to read, so both lists stay empty.
	// Otherwise column 0 holds the node keys and column 1 the labels.
	if (arrays::frame_width(train_df) > 0) {
		nb::list nodes = arrays::frame_column(train_df, 0), values = arrays::frame_column(train_df, 1);
		for (size_t r = 0; r < nodes.size(); ++r) {
			nb::object node = nodes[r], label = values[r];
			// Rows with no label, or whose node is not in the graph, are skipped. Features and
			// label are appended together, so position i in both lists is the same node: keys 1,
			// 2, 9 with labels "a", None, "b" and an index of only 1 and 2 leave one row, node 1
			// with "a".
			if (!arrays::missing_value(label) && contains(index, node)) {
				rows.append(features[index[node]]);
				labels.append(label);
			}
		}
	}
	nb::object model = front_attr("FallbackModel")(g.task_type);
	// The model is stored before the empty check, so fallback_model is set even when no row was
	// usable and the model was given no data.
	g.fallback_model = model;
	if (nb::len(rows) == 0) {
		py_print("WARNING: X_train is empty!");
		return;
	}
	nb::object np = front_attr("np");
	model.attr("fit")(np.attr("array")(rows), np.attr("array")(labels));
}

// A column of a frame as a list, or an empty one when the frame has no columns (no validation
// relation): nothing to score either way.
nb::list column_list(nb::handle frame, size_t position) {
	return arrays::frame_width(frame) == 0 ? nb::list() : arrays::frame_column(frame, position);
}

// Nothing is printed or scored unless a metric was asked for. The network held by the estimator
// predicts the validation nodes, and the result is compared with the second column of the frame.
void evaluate_on_validation(nb::handle self, nb::handle val_df, nb::handle /*train_cname*/) {
	GNN &g = gnn_of(self);
	if (!g.eval_metric) {
		return;
	}
	// A copy, because Python code that runs during scoring can reassign eval_metric while both
	// callables below still use the name.
	const std::string name = *g.eval_metric;
	guard_ordinary(
	    [&] {
		    nb::object cname = working_concept(g);
		    nb::list ids = column_list(val_df, 0);
		    if (nb::len(ids) == 0) {
			    py_print("Vesk eval_metric: validation split is empty; " + name + " not computed");
			    return;
		    }
		    nb::list truth = column_list(val_df, 1);
		    bool regression = g.task_type == "regression";
		    nb::object triple;
		    // The flag is read again here, so a torch network is used only while torch is reported
		    // available. The numpy network comes next, and the fallback gets the estimator itself
		    // because it has no network to pass. All three give a triple of probabilities, labels
		    // and values.
		    if (truthy(front_attr("HAS_TORCH_PYG")) && !g.torch_model.is_none()) {
			    triple = call_module_function(kTorchModule, "evaluate_gnn_local", g.torch_model, g.pyg_data, ids,
				                              g.node_to_idx, cname, g.task_type);
		    } else if (!g.numpy_model.is_none()) {
			    triple = call_module_function(kNumpyModule, "evaluate_gnn_numpy", g.numpy_model, g.numpy_state, ids,
				                              g.node_to_idx, cname, g.task_type);
		    } else {
			    triple = call_module_function(kPredictModule, "predictions_fallback", self, ids, cname);
		    }
		    nb::object probs = triple[nb::int_(0)], labels = triple[nb::int_(1)], values = triple[nb::int_(2)];
		    nb::object y_true = truth, y_pred = values, y_score = nb::none();
		    // Regression compares the raw values with the truth and has no score. Classification
		    // first brings true and predicted labels into a common form, then also passes the
		    // probabilities, for metrics that rank by them.
		    if (!regression) {
			    nb::object aligned = align_classification_labels(truth, labels);
			    y_true = aligned[nb::int_(0)];
			    y_pred = aligned[nb::int_(1)];
			    y_score = probs;
		    }
		    g.eval_score = compute_metric(name, y_true, y_pred, y_score);
		    py_print("Vesk validation " + format_metric(name, g.eval_score));
	    },
	    [&](nb::python_error &e) {
		    // PyType_GetName returns a new reference, so it is stolen and not borrowed. The
		    // printed line reads like "could not compute roc_auc (ValueError: ...)".
		    std::string kind = text_of(nb::steal(PyType_GetName(reinterpret_cast<PyTypeObject *>(e.type().ptr()))));
		    py_print("Vesk eval_metric: could not compute " + name + " (" + kind + ": " + error_text(e) + ")");
	    });
}

// The order matters: the model is evaluated, the graph data prepared from it, the relations read,
// the constraints compiled against the node index, and only then is a backend trained and scored.
void fit(nb::handle self) {
	GNN &g = gnn_of(self);
	// A scope guard, so it lasts until fit() returns or throws.
	RequirementsBypass bypass(g.model);
	g.model.attr("flush_and_evaluate")();
	front_attr("prepare_gnn_data")(self);
	nb::object cname = front_attr("resolve_concept_name")(g.train_rel);
	// Set before training because fit_fallback and the scoring find their concept through
	// working_concept, which reads this field.
	g.train_cname = optional_text_value(cname, "train_cname");
	nb::object get_df = front_attr("get_df");
	nb::object train_df = get_df(self, g.train_rel);
	nb::object val_df = get_df(self, g.val_rel);
	bool torch = truthy(front_attr("HAS_TORCH_PYG"));

	// This stays an empty list unless both the concept and the target property can be named, so
	// the trainers receive a list in either case.
	nb::object losses = nb::list();
	if (truthy(cname)) {
		nb::object target = get_target_property_name(g.train_rel);
		if (truthy(target)) {
			losses = call_module_function(kLogicModule, "compile_logic_constraints", g.model, cname, target,
			                              g.node_to_idx, g.logic_constraints, "backend"_a = torch ? "torch" : "numpy");
		}
	}
	std::size_t n_losses = nb::len(losses);
	// Reached only when the caller passed constraints: None or an empty list stays silent. Two
	// expressions that yield no loss give "vesk: 2 logic constraint(s) compiled to no loss term",
	// and training goes on.
	if (truthy(g.logic_constraints) && n_losses == 0) {
		// Level 1 from here is the caller's own line: no interpreter frame stands for this method.
		py_warn("vesk: " + std::to_string(nb::len(g.logic_constraints)) +
		            " logic constraint(s) compiled to no loss term and are NOT being enforced -- this model "
		            "trains unconstrained.",
		        PyExc_RuntimeWarning, 1);
	}
	// From here on the compiled_losses property can be read, even if the training below raises.
	g.compiled_losses = losses;

	// Torch wins whenever it is available, whatever allow_fallback says. Without it the flag
	// decides: True trains the nearest-neighbour model, and False trains the numpy network, which
	// does pass messages.
	if (torch) {
		nb::object trained = front_attr("train_gnn_local")(
		    g.features_dict, g.edge_index_dict, train_df, val_df, cname, g.task_type, g.node_to_idx, g.hyperparams,
		    g.id_to_concept, "pretrained_model"_a = g.pretrained_model, "logic_losses"_a = losses,
		    "logic_weight"_a = g.logic_weight, "device"_a = g.device, "seed"_a = g.seed);
		g.torch_model = trained[nb::int_(0)];
		g.pyg_data = trained[nb::int_(1)];
		g.backend = "torch";
	} else if (truthy(g.allow_fallback)) {
		fit_fallback(self, train_df, val_df, cname);
		g.backend = "nearest-neighbour";
	} else {
		// Only the numpy trainer is handed this switch, so the homophily scores are computed in
		// this branch alone.
		nb::dict high_pass = high_pass_switch(g, train_df, cname);
		nb::object trained = call_module_function(
		    kNumpyModule, "train_gnn_numpy", g.features_dict, g.edge_index_dict, train_df, val_df, cname, g.task_type,
		    g.node_to_idx, g.hyperparams, g.id_to_concept, "relation_high_pass"_a = high_pass, "seed"_a = g.seed,
		    "logic_losses"_a = losses, "logic_weight"_a = g.logic_weight, "threads"_a = connection_threads(g.model));
		g.numpy_model = trained[nb::int_(0)];
		g.numpy_state = trained[nb::int_(1)];
		g.backend = "numpy";
		std::string notice = kNumpyNotice;
		if (n_losses > 0) {
			notice += " " + std::to_string(n_losses) + " logic constraint(s) enforced.";
		}
		py_print(notice);
	}
	evaluate_on_validation(self, val_df, cname);
	// This sets the outer optional and leaves the inner one empty, so the property now reads as
	// None. Assigning std::nullopt directly would clear the outer one, and the property would go
	// on raising as if fit() had not run.
	g.onnx_model_path.emplace(std::nullopt);
}

} // namespace

// fit() calls the two underscore methods as C++ functions, so overriding them in a Python subclass
// does not change what fit() does; the bindings serve direct calls.
void bind_gnn_fit(nb::module_ &m, nb::class_<GNN> &cls) {
	cls.def("fit", &fit, "Train on the training relation, then score the validation split when a metric is set.")
	    .def("_evaluate_on_validation", &evaluate_on_validation, "val_df"_a.none(), "train_cname"_a.none())
	    .def("_fit_fallback", &fit_fallback, "train_df"_a.none(), "val_df"_a.none(), "train_cname"_a.none());
	m.def("get_target_property_name", &get_target_property_name, "train_rel"_a.none(),
	      "The name of the target property a training relation selects second, or None.");
}

} // namespace kelvo::predictive
