// The tabular estimator's class: its option checks, the one-time extension load and the root
// concept of a relation.
#include "kelvo/reasoners/predictive/tabular/tabicl.hpp"

#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/gc.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/submodules.hpp"
#include "kelvo/database/connection/model_connection.hpp"
#include "kelvo/reasoners/predictive/metrics.hpp"
#include "kelvo/reasoners/predictive/register.hpp"
#include "kelvo/reasoners/predictive/relations.hpp"

#include <cstdint>

namespace kelvo::tabicl {

namespace {

// Checks a tabular estimator's options at construction, readies the extension before a model call
// and maps a relation to its concept; small helpers build the lists, texts and option values that
// the tabular code shares. Construction refuses bad options first and only then creates the object
// and moves the Python arguments into it. ensure_extension_loaded records success in the
// estimator's ext_loaded flag, so later calls return at once. The registration at the end creates
// the Python class, then hands that same class object to three further binders, which have to run
// after it exists.
constexpr const char *kAllowedModels[] = {"tabicl-v2"};

// Python's bool is a subclass of int, so PyLong_Check alone would let True through as 1; the
// second test refuses it.
bool is_plain_int(nb::handle v) {
	return PyLong_Check(v.ptr()) && !PyBool_Check(v.ptr());
}

nb::list allowed_models() {
	nb::list names;
	for (const char *name : kAllowedModels) {
		names.append(nb::str(name));
	}
	return names;
}

// The seed reaches SQL as digits, so only a plain int that fits is taken.
std::int64_t seed_option(nb::handle seed) {
	// PyLong_AsLongLong returns -1 both for a genuine -1 and on overflow, and only the pending
	// Python error tells them apart: a seed of -1 is accepted, while 2**63 is not.
	if (is_plain_int(seed)) {
		long long value = PyLong_AsLongLong(seed.ptr());
		if (!(value == -1 && PyErr_Occurred())) {
			return value;
		}
		// The overflow error is cleared so that an oversized int falls through to the same
		// ValueError as a value of the wrong type.
		PyErr_Clear();
	}
	raise_error(PyExc_ValueError, "TabICL seed must be an int, got " + repr_text(seed) + ".");
}

// Every check comes before the placement new, so a refused option raises while no TabICL has been
// constructed. The train and validation relations are only stored here; nothing is read from them
// yet.
void tabicl_init(TabICL *self, nb::object model, nb::object train, nb::object validation, nb::object task_type,
                 nb::object eval_metric, nb::object seed, nb::object tabfm_model, nb::object multi_label,
                 nb::object cutoff_col, nb::object child_time_cols, nb::object windows, nb::object label_history,
                 nb::object max_depth, nb::object max_columns, nb::object categorical_topk,
                 nb::object min_category_share) {
	if (!text_is(task_type, "classification") && !text_is(task_type, "regression")) {
		raise_error(PyExc_ValueError,
		            "TabICL task_type must be 'classification' or 'regression', got " + repr_text(task_type));
	}
	bool allowed = false;
	for (const char *name : kAllowedModels) {
		allowed = allowed || text_is(tabfm_model, name);
	}
	if (!allowed) {
		raise_error(PyExc_ValueError, "tabfm_model must be one of " + repr_text(allowed_models()) + ", got " +
		                                  repr_text(tabfm_model) +
		                                  ". See \"Outside models\" in README.md for why no other variant is offered.");
	}
	bool multi = truthy(multi_label);
	if (multi && !text_is(task_type, "classification")) {
		raise_error(PyExc_ValueError, "TabICL multi_label=True requires task_type='classification'.");
	}
	if (!label_history.is_none() && cutoff_col.is_none()) {
		raise_error(PyExc_ValueError, "TabICL: label_history requires cutoff_col to also be set.");
	}
	std::int64_t seed_value = seed_option(seed);
	// The metric is judged against the task type, so this runs once task_type is known to be one
	// of the two accepted names.
	std::optional<std::string> metric = predictive::validate_eval_metric(eval_metric, task_type);
	// The storage passed to __init__ is raw until this line, so no member may be assigned above
	// it. The moves below empty their arguments, which is why they also follow the last check that
	// reads one.
	new (self) TabICL();
	self->cutoff_col = std::move(cutoff_col);
	self->child_time_cols = std::move(child_time_cols);
	self->windows = std::move(windows);
	self->max_depth = std::move(max_depth);
	self->max_columns = std::move(max_columns);
	self->categorical_topk = std::move(categorical_topk);
	self->min_category_share = std::move(min_category_share);
	self->label_history = std::move(label_history);
	self->model = std::move(model);
	self->train_rel = std::move(train);
	self->val_rel = std::move(validation);
	self->task_type = text_of(task_type);
	self->eval_metric = std::move(metric);
	self->seed = seed_value;
	self->tabfm_model = text_of(tabfm_model);
	self->multi_label = multi;
	// The object's address: unique among live estimators, and fixed for its lifetime.
	self->tabicl_name = "tabicl_" + std::to_string(reinterpret_cast<std::uintptr_t>(self));
	self->ext_loaded = false;
}

} // namespace

// The separator goes before each item but the first, so "a" and "b" with ", " give "a, b", and an
// empty vector gives an empty string.
std::string joined(const std::vector<std::string> &items, const std::string &sep) {
	std::string out;
	for (size_t i = 0; i < items.size(); ++i) {
		out += (i ? sep : "") + items[i];
	}
	return out;
}

// With a list pandas returns a frame even for a single name, where a bare string would return a
// series.
nb::list names(const std::vector<std::string> &items) {
	nb::list out;
	for (const std::string &item : items) {
		out.append(py_text(item));
	}
	return out;
}

nb::dict renamed(const std::string &from, const std::string &to) {
	nb::dict out;
	out[py_text(from)] = py_text(to);
	return out;
}

// Only quotes inside the text are doubled, so it's becomes it''s; the enclosing quotes are left to
// the caller.
std::string single_quoted(const std::string &text) {
	std::string out;
	for (char c : text) {
		out += c == '\'' ? std::string("''") : std::string(1, c);
	}
	return out;
}

// Order and duplicates are kept, so positions in the result match those in the input.
std::vector<std::string> string_list(nb::handle items) {
	std::vector<std::string> out;
	for (nb::handle item : items) {
		out.push_back(text_of(item));
	}
	return out;
}

void warn_runtime(const std::string &message) {
	// A nonzero return means the warning filters turned the warning into an exception, which is
	// already set; python_error carries it on to the Python caller.
	if (PyErr_WarnEx(PyExc_RuntimeWarning, message.c_str(), 1) != 0) {
		throw nb::python_error();
	}
}

// None means no cap and comes back as nullopt. The smallest accepted number is 1; zero, negatives,
// bools, floats and ints beyond 64 bits all end at the one ValueError below.
std::optional<std::int64_t> context_rows_option(nb::handle value, const std::string &caller) {
	if (value.is_none()) {
		return std::nullopt;
	}
	if (is_plain_int(value)) {
		long long rows = PyLong_AsLongLong(value.ptr());
		if (rows == -1 && PyErr_Occurred()) {
			// Clearing the overflow error lets control fall out of the branch to the refusal
			// below, which then raises with no other error pending.
			PyErr_Clear();
		} else if (rows >= 1) {
			return rows;
		}
	}
	raise_error(PyExc_ValueError,
	            caller + "context_rows must be a positive int or None, got " + repr_text(value) + ".");
}

// The flag is set only after both the load and the visibility check succeed, so a call that failed
// at either step starts over next time. Python code can also set it through _ext_loaded, and a
// true value there skips both steps.
void ensure_extension_loaded(TabICL &self) {
	if (self.ext_loaded) {
		return;
	}
	if (!load_anofox_tabfm_extension(self.model)) {
		raise_error(PyExc_RuntimeError,
		            "TabICL: loading the anofox_tabfm extension failed. Build it with scripts/setup (it writes "
		            "build/release/extension/anofox_tabfm/anofox_tabfm.duckdb_extension), or place "
		            "anofox_tabfm.duckdb_extension in the kelvo_duckdb package directory.");
	}
	// Refused before any statement that would fail, which would end the caller's transaction.
	if (!tabfm_functions_visible(self.model)) {
		raise_error(PyExc_RuntimeError,
		            "TabICL: the anofox_tabfm extension was loaded inside an open transaction that had already read "
		            "the catalog, and DuckDB hides an extension's functions from such a transaction. Commit or roll "
		            "it back and call again, or load the extension before the transaction begins "
		            "(kelvo_duckdb.model_connection.load_anofox_tabfm_extension(model)).");
	}
	self.ext_loaded = true;
}

// The name comes from the expression but the concept from the estimator's current model, so a
// relation over a concept this model does not hold is refused just like one without a resolvable
// name.
nb::object resolve_root(TabICL &self, nb::handle rel) {
	nb::object name = predictive::resolve_concept_name(rel);
	nb::object concepts = model_concepts(self.model);
	if (name.is_none() || !contains(concepts, name)) {
		raise_error(PyExc_ValueError,
		            "TabICL could not resolve a root concept from " + text_of(rel) +
		                " -- pass e.g. model.select(c.cid, c.churned): a concept's key, then its target.");
	}
	return concepts[name];
}

} // namespace kelvo::tabicl

namespace kelvo {

void register_predictive_tabicl() {
	using namespace tabicl;
	nb::module_ m = submodule(kTabiclModule);
	// This set is a copy for readers: the constructor checks the array itself, so rebinding the
	// attribute does not change which models are accepted.
	nb::setattr(m, "_ALLOWED_TABFM_MODELS", nb::frozenset(allowed_models()));
	nb::setattr(m, "_MAX_UNCAPPED_CONTEXT_ROWS", nb::int_(kMaxUncappedContextRows));
	nb::setattr(m, "_MULTI_LABEL_SEPARATOR", nb::str("|"));
	nb::class_<TabICL> cls(m, "TabICL", nb::type_slots(gc_slots<TabICL>()),
	                       "The tabular estimator: each prediction is one in-context call of the anofox_tabfm "
	                       "extension over the root concept's flattened features, with the labeled rows of `train` "
	                       "as the context. Predictions are stored as a companion concept of the root concept.");
	// The constructor's train and validation arguments become the attributes train_rel and
	// val_rel. Values such as task_type, seed and multi_label are read-only afterwards, so what
	// construction checked cannot be replaced by assignment, while the flattening options stay
	// writable.
	cls.def("__init__", &tabicl_init, "model"_a, "train"_a.none() = nb::none(), "validation"_a.none() = nb::none(),
	        "task_type"_a = "classification", "eval_metric"_a.none() = nb::none(), "seed"_a = 42,
	        "tabfm_model"_a = "tabicl-v2", "multi_label"_a = false, "cutoff_col"_a.none() = nb::none(),
	        "child_time_cols"_a.none() = nb::none(), "windows"_a.none() = nb::none(),
	        "label_history"_a.none() = nb::none(), "max_depth"_a = 1, "max_columns"_a.none() = nb::none(),
	        "categorical_topk"_a.none() = nb::none(), "min_category_share"_a = 0.01)
	    .def_rw("cutoff_col", &TabICL::cutoff_col, nb::arg("value").none())
	    .def_rw("child_time_cols", &TabICL::child_time_cols, nb::arg("value").none())
	    .def_rw("windows", &TabICL::windows, nb::arg("value").none())
	    .def_rw("max_depth", &TabICL::max_depth)
	    .def_rw("max_columns", &TabICL::max_columns, nb::arg("value").none())
	    .def_rw("categorical_topk", &TabICL::categorical_topk, nb::arg("value").none())
	    .def_rw("min_category_share", &TabICL::min_category_share)
	    .def_rw("label_history", &TabICL::label_history, nb::arg("value").none())
	    .def_rw("model", &TabICL::model)
	    .def_rw("train_rel", &TabICL::train_rel, nb::arg("value").none())
	    .def_rw("val_rel", &TabICL::val_rel, nb::arg("value").none())
	    .def_ro("task_type", &TabICL::task_type)
	    .def_ro("eval_metric", &TabICL::eval_metric)
	    .def_ro("eval_score", &TabICL::eval_score)
	    .def_ro("seed", &TabICL::seed)
	    .def_ro("tabfm_model", &TabICL::tabfm_model)
	    .def_ro("multi_label", &TabICL::multi_label)
	    .def_ro("tabicl_name", &TabICL::tabicl_name)
	    .def_rw("_ext_loaded", &TabICL::ext_loaded)
	    .def("_ensure_extension_loaded", &ensure_extension_loaded)
	    .def("_resolve_root", &resolve_root, "rel"_a.none());
	nb::setattr(cls, "_COVERAGE_MODES", nb::frozenset(names({std::begin(kCoverageModes), std::end(kCoverageModes)})));
	nb::setattr(cls, "_COMBINERS", nb::frozenset(names({std::begin(kCombiners), std::end(kCombiners)})));
	bind_tabicl_views(m, cls);
	bind_tabicl_predict(m, cls);
	bind_tabicl_ensemble(m, cls);
}

} // namespace kelvo
