// The estimator's construction and fields, and the module that serves it.
#include "kelvo/reasoners/predictive/gnn.hpp"

#include "kelvo/core/errors.hpp"
#include "kelvo/core/fields.hpp"
#include "kelvo/core/gc.hpp"
#include "kelvo/core/interp.hpp"
#include "kelvo/core/submodules.hpp"
#include "kelvo/reasoners/predictive/graph_data.hpp"
#include "kelvo/reasoners/predictive/metrics.hpp"
#include "kelvo/reasoners/predictive/register.hpp"
#include "kelvo/reasoners/predictive/transformer.hpp"
#include "kelvo/schema/relationship.hpp"

#include <atomic>
#include <string_view>

namespace kelvo::predictive {

namespace {

// What the module offers from elsewhere: its name, the home module, and the name there (null for
// the module itself).
struct Import {
	std::string_view name;
	const char *home;
	const char *attr;
};

// A null attr marks a name that is a whole module: "np" gives numpy itself, while "get_df" gives
// the attribute get_df of kDataModule. The key and the attribute are separate fields, so a name
// may differ here from the one at its home.
constexpr Import kImports[] = {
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

// Looked up by name on each call instead of being kept in a static, so no Python reference is held
// outside the interpreter's own module table.
nb::module_ front_module() {
	return submodule(kFrontModule);
}

// The first access of an imported name takes it from its home module and keeps it on this one.
nb::object module_getattr(nb::str attr) {
	// Python calls a module's __getattr__ only after the ordinary lookup has failed, so a value
	// already set on the module, by an earlier access or by a patch, wins and this function never
	// runs for it.
	std::string name = nb::cast<std::string>(attr);
	for (const Import &imp : kImports) {
		if (imp.name == name) {
			nb::object home;
			// Only the import is guarded. If the home module loads but lacks the attribute, the
			// lookup after the try raises its own error unchanged.
			try {
				home = nb::module_::import_(imp.home);
			} catch (nb::python_error &e) {
				// A package that fails while loading with something other than ImportError is
				// reported as it is; turning it into AttributeError would let getattr with a
				// default hide it.
				if (!e.matches(PyExc_ImportError)) {
					throw;
				}
				// An attribute the module cannot give is an AttributeError, so getattr with a default works.
				raise_from(e, PyExc_AttributeError,
				           std::string("module '") + kFrontModule + "' cannot give '" + name + "': " + imp.home +
				               " does not import");
			}
			nb::object value = imp.attr ? nb::object(home.attr(imp.attr)) : home;
			// Storing the value ends the lazy path for this name: later reads find it directly,
			// and a change made afterwards in the home module is not picked up here.
			front_module().attr(attr) = value;
			return value;
		}
	}
	// AttributeError is what hasattr and getattr with a default expect for a name outside the
	// table.
	raise_error(PyExc_AttributeError, std::string("module '") + kFrontModule + "' has no attribute '" + name + "'");
}

// Names count up through the process, so no later estimator takes over an earlier one's tables.
std::atomic<std::uint64_t> g_gnn_serial{0};

// Fills a local estimator and moves it into self's raw storage as the last step, so an argument
// that fails its check leaves no half-built object behind. The two database arguments are accepted
// and ignored. Keywords outside the signature are not refused: they land in hyperparams, a
// misspelt argument included.
void gnn_init(GNN *self, nb::handle /*exp_database*/, nb::handle /*exp_schema*/, nb::handle graph,
              nb::handle property_transformer, nb::handle train, nb::handle validation, nb::handle task_type,
              nb::handle eval_metric, nb::handle device, nb::handle seed, nb::handle logic_constraints,
              nb::handle logic_weight, nb::handle allow_fallback, nb::kwargs hyperparams) {
	GNN g;
	g.allow_fallback = nb::borrow(allow_fallback);
	// Read from the graph, so the estimator has no model argument of its own; a graph without a
	// `model` attribute ends construction here.
	g.model = graph.attr("model");
	g.graph = nb::borrow(graph);
	// A falsy transformer, None included, is replaced by a new one made through the front module,
	// so a PropertyTransformer patched there is the class used.
	g.property_transformer =
	    truthy(property_transformer) ? nb::borrow(property_transformer) : front_attr("PropertyTransformer")();
	g.train_rel = nb::borrow(train);
	g.val_rel = nb::borrow(validation);
	g.task_type = text_value(task_type, "task_type");
	// Called directly as a C++ function, unlike the front_attr lookups around it, so replacing
	// validate_eval_metric on the module does not change construction.
	g.eval_metric = validate_eval_metric(eval_metric, task_type);
	g.device = nb::borrow(device);
	// The device stays as the caller gave it unless the flag is true; then resolve_torch_device
	// chooses the value kept. Both names go through front_attr, so the first construction may
	// import kTorchModule.
	if (truthy(front_attr("HAS_TORCH_PYG"))) {
		g.device = front_attr("resolve_torch_device")(g.device);
	}
	g.seed = nb::cast<std::int64_t>(seed);
	g.logic_constraints = nb::borrow(logic_constraints);
	g.logic_weight = nb::cast<double>(logic_weight);
	g.hyperparams = nb::dict(hyperparams);
	// Taken after the checks above, so a refused construction uses up no number. The increment
	// comes first, which makes the first name gnn_1, and being atomic it gives two threads
	// different names.
	g.gnn_name = "gnn_" + std::to_string(++g_gnn_serial);
	// A default-made nb::object is a null handle, not None. These fields are tested with is_none()
	// and handed to Python, so they must hold a real None from the start.
	for (nb::object *o :
	     {&g.torch_model, &g.numpy_model, &g.numpy_state, &g.pretrained_model, &g.fallback_model, &g.pyg_data}) {
		*o = nb::none();
	}
	new (self) GNN(std::move(g));
}

// The none() mark is what lets Python assign None through the setter, which these fields need
// because None is their unset value.
template <class Class>
void object_field(Class &cls, const char *name, nb::object GNN::*member) {
	cls.def_rw(name, member, nb::arg("value").none());
}

// No none() mark here: the setter takes a dict and nothing else, so C++ code can index the field
// without testing it first.
template <class Class>
void dict_field(Class &cls, const char *name, nb::dict GNN::*member) {
	cls.def_rw(name, member);
}

void bind_gnn_fields(nb::class_<GNN> &cls) {
	object_field(cls, "allow_fallback", &GNN::allow_fallback);
	object_field(cls, "model", &GNN::model);
	object_field(cls, "graph", &GNN::graph);
	object_field(cls, "property_transformer", &GNN::property_transformer);
	object_field(cls, "train_rel", &GNN::train_rel);
	object_field(cls, "val_rel", &GNN::val_rel);
	text_field(cls, "task_type", &GNN::task_type);
	optional_text_field(cls, "eval_metric", &GNN::eval_metric);
	// An empty optional reads as None and assigning None empties it again, so a score of 0.0 stays
	// distinct from no score.
	cls.def_prop_rw(
	    "eval_score",
	    [](GNN &self) -> nb::object { return self.eval_score ? nb::object(nb::float_(*self.eval_score)) : nb::none(); },
	    [](GNN &self, nb::handle value) {
		    self.eval_score = value.is_none() ? std::nullopt : std::optional<double>(nb::cast<double>(value));
	    },
	    nb::arg("value").none());
	object_field(cls, "device", &GNN::device);
	cls.def_rw("seed", &GNN::seed);
	object_field(cls, "logic_constraints", &GNN::logic_constraints);
	cls.def_rw("logic_weight", &GNN::logic_weight);
	dict_field(cls, "hyperparams", &GNN::hyperparams);
	text_field(cls, "gnn_name", &GNN::gnn_name);
	dict_field(cls, "node_to_idx", &GNN::node_to_idx);
	dict_field(cls, "idx_to_node", &GNN::idx_to_node);
	dict_field(cls, "id_to_concept", &GNN::id_to_concept);
	dict_field(cls, "features_dict", &GNN::features_dict);
	dict_field(cls, "edge_index_dict", &GNN::edge_index_dict);
	object_field(cls, "torch_model", &GNN::torch_model);
	object_field(cls, "numpy_model", &GNN::numpy_model);
	object_field(cls, "numpy_state", &GNN::numpy_state);
	optional_text_field(cls, "backend", &GNN::backend);
	object_field(cls, "pretrained_model", &GNN::pretrained_model);
	object_field(cls, "fallback_model", &GNN::fallback_model);
	object_field(cls, "pyg_data", &GNN::pyg_data);
	optional_text_field(cls, "train_cname", &GNN::train_cname);
	cls.def_prop_rw(
	    "compiled_losses",
	    [](GNN &self) -> nb::object {
		    // Null means never assigned, which is not the same as None: until something is set the
		    // read raises AttributeError, so hasattr gives False, and after None is assigned it
		    // returns None.
		    if (!self.compiled_losses.is_valid()) {
			    raise_error(PyExc_AttributeError, "compiled_losses is set by fit()");
		    }
		    return self.compiled_losses;
	    },
	    [](GNN &self, nb::handle value) { self.compiled_losses = nb::borrow(value); }, nb::arg("value").none());
	cls.def_prop_rw(
	    "onnx_model_path",
	    [](GNN &self) -> nb::object {
		    // The outer optional records whether a path was ever assigned, and text_or_none then
		    // handles the assigned value, so "not fitted" and "fitted without a path" read
		    // differently.
		    if (!self.onnx_model_path) {
			    raise_error(PyExc_AttributeError, "onnx_model_path is set by fit()");
		    }
		    return text_or_none(*self.onnx_model_path);
	    },
	    [](GNN &self, nb::handle value) { self.onnx_model_path = optional_text_value(value, "onnx_model_path"); },
	    nb::arg("value").none());
}

} // namespace

// Goes through the module's attribute lookup, so a patched name is seen and one not yet imported
// is brought in by module_getattr.
nb::object front_attr(const char *name) {
	return front_module().attr(name);
}

nb::class_<GNN> gnn_class() {
	return nb::borrow<nb::class_<GNN>>(nb::type<GNN>());
}

// inst_ptr does no type check, so self must already be known to be a GNN. The reference is good
// only while that Python object lives.
GNN &gnn_of(nb::handle self) {
	return *nb::inst_ptr<GNN>(self);
}

// A set, non-empty train_cname wins; otherwise the first key of node_to_idx in insertion order is
// used. With no keys, next() raises StopIteration, so callers make sure the dict is filled first.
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
	m.attr("__getattr__") = nb::cpp_function(&module_getattr, "name"_a);
	// The instances hold Python objects that can lead back to them, so the garbage collector needs
	// the gc_slots to find such cycles. A new nb::object field has to be visible to those slots as
	// well.
	nb::class_<GNN> cls(m, "GNN", nb::dynamic_attr(), nb::type_slots(gc_slots<GNN>()),
	                    "A graph neural network trained over a Graph of a model's concepts.");
	cls.def("__init__", &gnn_init, "exp_database"_a.none() = nb::none(), "exp_schema"_a.none() = nb::none(),
	        "graph"_a.none() = nb::none(), "property_transformer"_a.none() = nb::none(), "train"_a.none() = nb::none(),
	        "validation"_a.none() = nb::none(), "task_type"_a.none() = "binary_classification",
	        "eval_metric"_a.none() = nb::none(), "device"_a.none() = "cpu", "seed"_a.none() = 42,
	        "logic_constraints"_a.none() = nb::none(), "logic_weight"_a.none() = 0.1, "allow_fallback"_a.none() = false,
	        "hyperparams"_a);
	// Fields and fit methods are added to the class object just made, so both calls must follow
	// its creation.
	bind_gnn_fields(cls);
	bind_gnn_fit(m, cls);
}

} // namespace kelvo
