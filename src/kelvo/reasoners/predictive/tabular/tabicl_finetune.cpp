// Fine-tuning the tabular model's weights on the labeled rows through the outside tabicl package:
// this side only turns the data view into numeric arrays and fixes the estimator's options; the
// training loop and the checkpoints are the package's own.
#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/gc.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/submodules.hpp"
#include "kelvo/common/state/model_state.hpp"
#include "kelvo/database/load/sql_text.hpp"
#include "kelvo/reasoners/predictive/lazy_imports.hpp"
#include "kelvo/reasoners/predictive/register.hpp"
#include "kelvo/reasoners/predictive/relations.hpp"
#include "kelvo/reasoners/predictive/tabular/tabicl.hpp"
#include "kelvo/reasoners/predictive/tabular/tabicl_frames.hpp"

namespace kelvo::tabicl {

namespace {

using predictive::LazyImport;

// Python path of the submodule that holds the class; the same constant is passed to lazy_getattr,
// so both uses name one module.
constexpr const char *kFinetuneModule = "kelvo_duckdb.reasoners.predictive.predictive_tabicl_finetune";
constexpr const char *kCaller = "TabICLFineTuner";

// Names this module also answers for although they live in the quantiles module. Each entry gives
// the name asked for, the module that has it and the attribute to read there.
constexpr LazyImport kImports[] = {
    {"_check_features_are_numeric", kQuantilesModule, "_check_features_are_numeric"},
    {"_compute_train_fill_stats", kQuantilesModule, "_compute_train_fill_stats"},
    {"_SUPPORTED_HANDLE_MISSING", kQuantilesModule, "_SUPPORTED_HANDLE_MISSING"},
};

// A fine-tuner owns a whole TabICL object and drives it for everything about the data: relations,
// task type, seed and view name. It adds just its own rule for missing values.
struct FineTuner {
	nb::object model;
	std::string task_type, handle_missing;
	nb::object tabicl;

	// Visits the Python references held here for the garbage collector slots. A new nb::object
	// field has to be added to it, or a reference cycle through that field stays invisible to the
	// collector.
	template <class F>
	void for_each_ref(F &&f) {
		f(model);
		f(tabicl);
	}
};

// Everything that can throw runs before the placement new, so a refused argument leaves no
// half-built object behind whose destructor would have to run.
void finetuner_init(FineTuner *self, nb::object model, nb::handle train, nb::handle validation, nb::handle task_type,
                    nb::handle seed, nb::handle handle_missing) {
	std::string mode = handle_missing_option(handle_missing, kCaller);
	nb::object est = nb::type<TabICL>()(model, "train"_a = train, "validation"_a = validation,
	                                    "task_type"_a = task_type, "seed"_a = seed);
	new (self) FineTuner();
	self->model = std::move(model);
	// Read back from the built TabICL instead of the argument, so both objects agree on the task.
	self->task_type = nb::cast<TabICL &>(est).task_type;
	self->handle_missing = std::move(mode);
	self->tabicl = std::move(est);
}

struct EstimatorClasses {
	nb::object regressor, classifier;
};

// `from tabicl import FinetunedTabICLRegressor, FinetunedTabICLClassifier`, at every call.
EstimatorClasses import_estimators() {
	try {
		nb::object package = nb::module_::import_("tabicl");
		auto named = [&](const char *name) {
			// A package that imports but lacks the name is turned into an ImportError too, so it
			// reaches the catch below and gets the same install hint as an absent package.
			if (!nb::hasattr(package, name)) {
				PyErr_Format(PyExc_ImportError, "cannot import name '%s' from 'tabicl'", name);
				throw nb::python_error();
			}
			return package.attr(name);
		};
		return {named("FinetunedTabICLRegressor"), named("FinetunedTabICLClassifier")};
	} catch (nb::python_error &e) {
		// Other exceptions pass through unchanged; the install hint would mislead there.
		// ModuleNotFoundError derives from ImportError and therefore matches.
		if (!e.matches(PyExc_ImportError)) {
			throw;
		}
		raise_from(e, PyExc_RuntimeError,
		           "TabICLFineTuner.finetune(): fine-tuning needs the tabicl package with its 'finetune' extra "
		           "(pip install 'tabicl[finetune]') -- the base package alone is not enough, because its "
		           "fine-tuning code imports the transformers package.");
	}
}

// Fills every feature's NULLs with its training mean; "indicator" first flags, after the view's
// features and in name order, each feature with a NULL among the training rows.
void fill_missing(const FineTuner &t, nb::handle frame, const std::string &data_view, const std::string &target_col,
                  std::vector<std::string> &feature_cols) {
	FillStats stats = compute_train_fill_stats(model_con(t.model), data_view, target_col, feature_cols);
	if (t.handle_missing == "indicator") {
		// Has to run before the means are written, since after filling no NULL is left to flag.
		// The names are also appended to the caller's list, which puts the flags into both the
		// training and the validation matrix.
		for (const std::string &c : stats.columns_with_nulls) {
			frame[py_text(c + "_was_null")] = as_dtype(missing(frame[py_text(c)]), "int64");
			feature_cols.push_back(c + "_was_null");
		}
	}
	// The frame holds all fetched rows, so validation rows get the training mean as well. With a
	// training mean of 10, the values 4, NULL, 16 become 4.0, 10.0, 16.0.
	for (const auto &[c, mean] : stats.means) {
		// As floats first: a nullable BOOLEAN or integer column holds no mean.
		frame[py_text(c)] = filled(as_dtype(frame[py_text(c)], "float64"), nb::float_(mean));
	}
}

nb::object finetune(FineTuner &t, nb::handle output_dir, nb::handle epochs, nb::kwargs finetune_kwargs) {
	// An empty string is refused just like None.
	if (output_dir.is_none() || !truthy(output_dir)) {
		raise_error(PyExc_ValueError,
		            "TabICLFineTuner.finetune(): output_dir is required -- a fine-tuning run can take real "
		            "wall-clock time, and without it the resulting weights are never written anywhere.");
	}
	// bool is a subclass of int in Python, so True would otherwise pass as 1. The comparison comes
	// last because it needs a real int; epochs=0 gives 0 < 1 and is refused.
	if (!PyLong_Check(epochs.ptr()) || PyBool_Check(epochs.ptr()) ||
	    PyObject_RichCompareBool(epochs.ptr(), nb::int_(1).ptr(), Py_LT) == 1) {
		raise_error(PyExc_ValueError,
		            "TabICLFineTuner.finetune(): epochs must be a positive int, got " + repr_text(epochs) + ".");
	}
	// Imported ahead of any SQL, so a missing package is reported before the data view is built.
	EstimatorClasses classes = import_estimators();
	TabICL &est = nb::cast<TabICL &>(t.tabicl);
	PredictInputs in = resolve_predict_inputs(est);
	std::string view = "vesk_tabicl_ft_" + est.tabicl_name;
	DataView dv = build_data_view(est, in.root, in.target_col, in.train_df, view);
	nb::object con = model_con(t.model);
	// Checked on the view while the columns still have their database types, before rows are
	// fetched.
	check_features_are_numeric(con, view, dv.feature_cols, kCaller, "tabicl's own estimator");
	// The primary key leads the select list because extract_xy needs it to find the rows of each
	// (id, target) frame.
	std::vector<std::string> columns{quote_identifier(dv.pk_col)};
	for (const std::string &c : dv.feature_cols) {
		columns.push_back(quote_identifier(c));
	}
	nb::object frame = fetch_df(con, "SELECT " + joined(columns, ", ") + " FROM " + quote_identifier(view) + ";");
	// Keys are turned into text once here, so the training and validation extractions see the same
	// form.
	frame[py_text(dv.pk_col)] = as_dtype(frame[py_text(dv.pk_col)], "str");
	// A copy, because the indicator flags exist in the frame alone and are not columns of the
	// view.
	std::vector<std::string> feature_cols = dv.feature_cols;
	// In "error" mode nothing is filled and NULLs reach extract_xy as they are.
	if (t.handle_missing != "error") {
		fill_missing(t, frame, view, in.target_col, feature_cols);
	}
	nb::tuple train = extract_xy(frame, in.train_df, dv.pk_col, feature_cols, kCaller);
	nb::object x_val = nb::none(), y_val = nb::none();
	// Without a validation relation both stay None and are handed to fit that way.
	if (!est.val_rel.is_none()) {
		// Taken from the same filled frame with the same column list, so the validation matrix has
		// the training matrix's column order.
		nb::tuple val = extract_xy(frame, predictive::model_relation_frame(est.model, est.val_rel), dv.pk_col,
		                           feature_cols, kCaller);
		x_val = val[0];
		y_val = val[1];
	}
	nb::object cls = est.classification() ? classes.classifier : classes.regressor;
	nb::dict options;
	for (auto [key, value] : finetune_kwargs) {
		options[key] = value;
	}
	// Written after the caller's keywords, so the checked value is the one used. Device and
	// random_state below are defaults: a key the caller gave, even with None as its value, is
	// kept.
	options["epochs"] = epochs;
	if (!options.contains("device")) {
		options["device"] = "cpu";
	}
	if (!options.contains("random_state")) {
		options["random_state"] = est.seed;
	}
	nb::object estimator = cls(**options);
	estimator.attr("fit")(train[0], train[1], "X_val"_a = x_val, "y_val"_a = y_val, "output_dir"_a = output_dir);
	// The path is only put together here; nothing opens the file or looks whether it exists. Going
	// through str lets a path object serve as output_dir.
	nb::setattr(estimator, "checkpoint_path_",
	            nb::module_::import_("os.path").attr("join")(nb::str(output_dir), "best.ckpt"));
	return estimator;
}

} // namespace

} // namespace kelvo::tabicl

namespace kelvo {

void register_predictive_tabicl_finetune() {
	using namespace tabicl;
	nb::module_ m = submodule(kFinetuneModule);
	// Python calls a module's __getattr__ only for names it does not find the normal way, so the
	// class below never takes this route.
	m.def("__getattr__", [](nb::str name) { return predictive::lazy_getattr(kFinetuneModule, kImports, name); });
	nb::class_<FineTuner>(m, "TabICLFineTuner", nb::type_slots(gc_slots<FineTuner>()),
	                      "Fine-tunes the tabular model's weights on the labeled rows of the root concept through the "
	                      "tabicl package's own estimators, over the numeric features of the data view.")
	    .def("__init__", &finetuner_init, "model"_a, "train"_a.none() = nb::none(), "validation"_a.none() = nb::none(),
		     "task_type"_a = "regression", "seed"_a = 42, "handle_missing"_a.none() = "error")
	    .def_ro("model", &FineTuner::model)
	    .def_ro("task_type", &FineTuner::task_type)
	    .def_ro("handle_missing", &FineTuner::handle_missing)
	    .def_ro("_tabicl", &FineTuner::tabicl)
	    .def(
	        "_extract_xy",
	        [](FineTuner &, nb::handle full_df, nb::handle id_target_df, const std::string &pk_col,
			   const std::vector<std::string> &feature_cols) {
		        // The instance is not used; the binding exposes the shared helper with this
		        // class's name in its error messages.
		        return extract_xy(full_df, id_target_df, pk_col, feature_cols, kCaller);
	        },
	        "full_df"_a, "id_target_df"_a, "pk_col"_a, "feature_cols"_a,
	        "Feature matrix and targets of the (id, target) rows, refusals naming the fine-tuner.")
	    .def("finetune", &finetune, "output_dir"_a.none(), "epochs"_a = 5, "finetune_kwargs"_a,
		     "Fine-tunes one tabicl estimator (extra keywords go to its constructor), its checkpoints written "
		     "under output_dir; returns it with checkpoint_path_ set to output_dir/best.ckpt.");
}

} // namespace kelvo
