// The estimator's construction and fields, and the module that serves it.
#include "kelvo/reasoners/predictive/gnn/gnn.hpp"

#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/fields.hpp"
#include "kelvo/common/core/gc.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/submodules.hpp"
#include "kelvo/common/core/uninitialised.hpp"
#include "kelvo/language/schema/relationship.hpp"
#include "kelvo/reasoners/predictive/features/transformer.hpp"
#include "kelvo/reasoners/predictive/lazy_imports.hpp"
#include "kelvo/reasoners/predictive/metrics.hpp"
#include "kelvo/reasoners/predictive/register.hpp"

#include <atomic>

namespace kelvo::predictive {

namespace {

// What the module offers from elsewhere.
constexpr LazyImport kImports[] = {
    {"warnings", "warnings", nullptr},
    {"np", "numpy", nullptr},
    {"pd", "pandas", nullptr},
    {"Property", "kelvo_duckdb.property", "Property"},
    {"Relationship", kRelationshipModule, "Relationship"},
    {"PropertyTransformer", kTransformerModule, "PropertyTransformer"},
    {"FallbackModel", kTransformerModule, "FallbackModel"},
    {"prepare_gnn_data", kDataModule, "prepare_gnn_data"},
    {"resolve_concept_name", kDataModule, "resolve_concept_name"},
    {"get_df", kDataModule, "get_df"},
    {"get_gnn_pk_column", kDataModule, "get_gnn_pk_column"},
    {"align_classification_labels", kMetricsModule, "align_classification_labels"},
    {"compute_metric", kMetricsModule, "compute_metric"},
    {"format_metric", kMetricsModule, "format_metric"},
    {"validate_eval_metric", kMetricsModule, "validate_eval_metric"},
    {"HAS_TORCH_PYG", kTorchModule, "HAS_TORCH_PYG"},
    {"resolve_torch_device", kTorchModule, "resolve_torch_device"},
    {"train_gnn_local", kTorchModule, "train_gnn_local"},
};

// The defaults quoted here for task_type, device, seed (42), logic_weight (0.1) and allow_fallback
// repeat the ones in the __init__ binding at the end of this file, so a change to either has to be
// made in both. hidden_channels, n_epochs and lr have no default in the constructor: the keywords
// are stored as given and left for training to read.
constexpr const char *kInitDoc =
    "Build an estimator; nothing is trained or read until fit().\n\n"
    "Required:\n"
    "    graph               a Graph of the model's concepts (kelvo_duckdb.reasoners.graph.Graph); its model\n"
    "                        is the one every later step works on.\n"
    "    train               the training relation: a query selecting a node's key, then its target, e.g.\n"
    "                        model.select(Person.pid, Person.label).where(Person.fold == \"train\").\n\n"
    "Optional:\n"
    "    property_transformer  a PropertyTransformer naming the properties that become node features\n"
    "                        (default: a new one with its default settings).\n"
    "    validation          a relation of the same shape as train, scored after fit() when eval_metric\n"
    "                        is set (default None).\n"
    "    task_type           \"binary_classification\" (default), \"multiclass_classification\" or \"regression\".\n"
    "    eval_metric         the validation metric's name for the task, e.g. \"accuracy\", \"roc_auc\" or\n"
    "                        \"rmse\" (default None: no score).\n"
    "    device              where torch trains: \"cpu\" (default), \"cuda\", \"cuda:0\", \"mps\"; checked\n"
    "                        when torch is installed, ignored by the other backends.\n"
    "    seed                an int (default 42): a fit with one seed gives the same network every run, on\n"
    "                        either backend; explanations use it too.\n"
    "    logic_constraints   a list of constraint expressions trained in as soft-logic losses (default\n"
    "                        None: the model's own requirements).\n"
    "    logic_weight        the weight of those losses in the objective (default 0.1).\n"
    "    allow_fallback      True lets a machine without torch train the nearest-neighbour model, which\n"
    "                        ignores the edges (default False: refused).\n"
    "    exp_database, exp_schema  accepted and ignored.\n"
    "    **hyperparams       handed to training: hidden_channels (default 32), n_epochs (default 10),\n"
    "                        lr (default 0.01); any other name is kept and ignored.";

// Names count up through the process, so no later estimator takes over an earlier one's tables.
std::atomic<std::uint64_t> g_gnn_serial{0};

// Every argument arrives as a raw handle, so conversions happen in the body rather than in the
// binding, and a bad value surfaces as an error from the line that converts it. The two unnamed
// parameters only keep their places in the signature.
void gnn_init(GNN *self, nb::handle /*exp_database*/, nb::handle /*exp_schema*/, nb::handle graph,
              nb::handle property_transformer, nb::handle train, nb::handle validation, nb::handle task_type,
              nb::handle eval_metric, nb::handle device, nb::handle seed, nb::handle logic_constraints,
              nb::handle logic_weight, nb::handle allow_fallback, nb::kwargs hyperparams) {
	// The estimator is built in a local and moved into self by the last line. Several steps in
	// between can raise, and a failure then leaves self unconstructed instead of holding half its
	// fields.
	GNN g;
	g.allow_fallback = nb::borrow(allow_fallback);
	// graph defaults to None in the binding, so leaving it out also ends in this test: None has no
	// "model" attribute, and the caller gets the message below at construction instead of a
	// failure in a later step.
	nb::object model = attr_opt(graph, "model");
	if (!model.is_valid()) {
		raise_error(PyExc_AttributeError, "GNN: graph= is required, a Graph of the model's concepts (it carries the "
		                                  "model); got " +
		                                      repr_text(graph) + ".");
	}
	g.model = model;
	g.graph = nb::borrow(graph);
	// Anything false, None included, is replaced by a transformer created for this estimator
	// alone, so two estimators built without one do not share it.
	g.property_transformer =
	    truthy(property_transformer) ? nb::borrow(property_transformer) : front_attr("PropertyTransformer")();
	g.train_rel = nb::borrow(train);
	g.val_rel = nb::borrow(validation);
	g.task_type = text_value(task_type, "task_type");
	g.eval_metric = validate_eval_metric(eval_metric, task_type);
	g.device = nb::borrow(device);
	// The text is turned into a torch device only when the flag is true. Otherwise the field keeps
	// what the caller passed, unchecked.
	if (truthy(front_attr("HAS_TORCH_PYG"))) {
		g.device = front_attr("resolve_torch_device")(g.device);
	}
	// The binding lets None through, but this cast does not: the seed has to be an integer that
	// fits in 64 signed bits.
	g.seed = nb::cast<std::int64_t>(seed);
	g.logic_constraints = nb::borrow(logic_constraints);
	g.logic_weight = nb::cast<double>(logic_weight);
	g.hyperparams = nb::dict(hyperparams);
	// The increment comes first, so the first estimator is "gnn_1" and the next "gnn_2". The
	// counter is atomic, so constructors on different threads get different numbers, and a
	// construction that failed above has used none up.
	g.gnn_name = "gnn_" + std::to_string(++g_gnn_serial);
	// These have to be None and not default-constructed objects, because the other methods test
	// them with is_none(), which is false for an empty nb::object. compiled_losses is left out on
	// purpose: its empty state is what makes its property raise before fit().
	for (nb::object *o :
	     {&g.torch_model, &g.numpy_model, &g.numpy_state, &g.pretrained_model, &g.fallback_model, &g.pyg_data}) {
		*o = nb::none();
	}
	// nanobind hands __init__ raw storage, so the object is constructed in place; assigning to
	// *self would first treat uninitialised memory as live fields.
	new (self) GNN(std::move(g));
}

void bind_gnn_fields(nb::class_<GNN> &cls) {
	open_field(cls, "allow_fallback", &GNN::allow_fallback);
	open_field(cls, "model", &GNN::model);
	open_field(cls, "graph", &GNN::graph);
	open_field(cls, "property_transformer", &GNN::property_transformer);
	open_field(cls, "train_rel", &GNN::train_rel);
	open_field(cls, "val_rel", &GNN::val_rel);
	text_field(cls, "task_type", &GNN::task_type);
	optional_text_field(cls, "eval_metric", &GNN::eval_metric);
	// An unset score reads as None, and assigning None clears it. Any other value is stored as a
	// double, so an assigned 1 reads back as 1.0.
	cls.def_prop_rw(
	    "eval_score",
	    [](GNN &self) -> nb::object { return self.eval_score ? nb::object(nb::float_(*self.eval_score)) : nb::none(); },
	    [](GNN &self, nb::handle value) {
		    self.eval_score = value.is_none() ? std::nullopt : std::optional<double>(nb::cast<double>(value));
	    },
	    nb::arg("value").none());
	open_field(cls, "device", &GNN::device);
	cls.def_rw("seed", &GNN::seed);
	open_field(cls, "logic_constraints", &GNN::logic_constraints);
	cls.def_rw("logic_weight", &GNN::logic_weight);
	cls.def_rw("hyperparams", &GNN::hyperparams);
	text_field(cls, "gnn_name", &GNN::gnn_name);
	// These properties accept only a dict, and reading one returns the very dict the estimator
	// holds. A change made in place from Python is therefore seen by the next training or
	// embedding call.
	cls.def_rw("node_to_idx", &GNN::node_to_idx);
	cls.def_rw("idx_to_node", &GNN::idx_to_node);
	cls.def_rw("id_to_concept", &GNN::id_to_concept);
	cls.def_rw("features_dict", &GNN::features_dict);
	cls.def_rw("edge_index_dict", &GNN::edge_index_dict);
	open_field(cls, "torch_model", &GNN::torch_model);
	open_field(cls, "numpy_model", &GNN::numpy_model);
	open_field(cls, "numpy_state", &GNN::numpy_state);
	optional_text_field(cls, "backend", &GNN::backend);
	open_field(cls, "pretrained_model", &GNN::pretrained_model);
	open_field(cls, "fallback_model", &GNN::fallback_model);
	open_field(cls, "pyg_data", &GNN::pyg_data);
	optional_text_field(cls, "train_cname", &GNN::train_cname);
	optional_text_field(cls, "_onnx_export_digest", &GNN::onnx_export_digest);
	// An empty nb::object means "not fitted yet" and is distinct from None. Reading it raises
	// AttributeError, so hasattr() is false until fit() or an assignment sets a value, and an
	// assigned None counts as set.
	cls.def_prop_rw(
	    "compiled_losses",
	    [](GNN &self) -> nb::object {
		    if (!self.compiled_losses.is_valid()) {
			    raise_error(PyExc_AttributeError, "compiled_losses is set by fit()");
		    }
		    return self.compiled_losses;
	    },
	    [](GNN &self, nb::handle value) { self.compiled_losses = nb::borrow(value); }, nb::arg("value").none());
	// Two nested optionals give three states: the outer one unset raises AttributeError, an unset
	// inner one reads as None, which is what fit() leaves behind, and a text reads as that text.
	cls.def_prop_rw(
	    "onnx_model_path",
	    [](GNN &self) -> nb::object {
		    if (!self.onnx_model_path) {
			    raise_error(PyExc_AttributeError, "onnx_model_path is set by fit()");
		    }
		    return text_or_none(*self.onnx_model_path);
	    },
	    [](GNN &self, nb::handle value) { self.onnx_model_path = optional_text_value(value, "onnx_model_path"); },
	    nb::arg("value").none());
}

} // namespace

// It reads the same import table as the module's __getattr__, so C++ callers and Python code
// resolve a name from one list. A name used with front_attr needs its entry in kImports unless the
// module defines it itself.
nb::object front_attr(const char *name) {
	return lazy_attr(kFrontModule, kImports, name);
}

// nb::type<GNN>() is a null handle until the class has been bound, so this is usable only once
// register_predictive_front has created it.
nb::class_<GNN> gnn_class() {
	return nb::borrow<nb::class_<GNN>>(nb::type<GNN>());
}

// The check comes first because the cast gives a reference into the instance's own storage. That
// reference is good only while the Python object is alive, so callers keep self for as long as
// they use it.
GNN &gnn_of(nb::handle self) {
	check_initialised(self);
	return nb::cast<GNN &>(self);
}

// An empty train_cname counts as unset. A dict iterates in insertion order, so the "first" concept
// is the one inserted first: with {"Person": ..., "City": ...} and no name set, the result is
// "Person".
nb::object working_concept(const GNN &g) {
	if (g.train_cname && !g.train_cname->empty()) {
		return nb::str(g.train_cname->data(), g.train_cname->size());
	}
	return nb::module_::import_("builtins").attr("next")(nb::iter(g.node_to_idx));
}

} // namespace kelvo::predictive

namespace kelvo {

void register_predictive_front() {
	using namespace predictive;
	nb::module_ m = submodule(kFrontModule);
	// Python calls a module's __getattr__ only for names that ordinary lookup does not find, so an
	// attribute set on the module takes precedence over the table.
	m.def("__getattr__", [](nb::str name) { return lazy_getattr(kFrontModule, kImports, name); });
	// The fields hold arbitrary Python objects that can refer back to the estimator, so the type
	// takes part in cyclic garbage collection. dynamic_attr also gives instances a __dict__ for
	// attributes that are not bound here.
	nb::class_<GNN> cls(m, "GNN", nb::dynamic_attr(), nb::type_slots(gc_slots<GNN>()),
	                    "A graph neural network trained over a Graph of a model's concepts.");
	// nanobind pairs these annotations with gnn_init's parameters by position, so both lists must
	// keep the same order. It refuses None for an annotated argument unless .none() is given,
	// which is why optional arguments carry it.
	cls.def("__init__", &gnn_init, "exp_database"_a.none() = nb::none(), "exp_schema"_a.none() = nb::none(),
	        "graph"_a.none() = nb::none(), "property_transformer"_a.none() = nb::none(), "train"_a.none() = nb::none(),
	        "validation"_a.none() = nb::none(), "task_type"_a.none() = "binary_classification",
	        "eval_metric"_a.none() = nb::none(), "device"_a.none() = "cpu", "seed"_a.none() = 42,
	        "logic_constraints"_a.none() = nb::none(), "logic_weight"_a.none() = 0.1, "allow_fallback"_a.none() = false,
	        "hyperparams"_a, kInitDoc);
	bind_gnn_fields(cls);
	bind_gnn_fit(m, cls);
}

} // namespace kelvo
