// kelvo_duckdb.model_requirements.flush_and_evaluate: brings a model's derived data up to date
// before anything reads it, alternating Datalog evaluation and the body-less rules' flush until
// neither has work. It is on the path of every statement, so a call with nothing to do only reads
// flags. The Datalog side here is the entry and its early returns; evaluating rules comes with
// the rule engine.
#include "kelvo/bindings/submodules.hpp"
#include "kelvo/core/errors.hpp"
#include "kelvo/core/interp.hpp"
#include "kelvo/core/module_attr.hpp"

#include <string>

namespace kelvo {

namespace {

constexpr const char *kDatalog = "kelvo_duckdb.compiler.datalog_compiler";
// Bounds the settling loop. A model that still reports work after this many passes leaves the loop
// without an error.
constexpr int kMaxPasses = 10;

// The absent value applies only when the model lacks the attribute; one that is present is judged
// by its truth.
bool flag(nb::handle model, const char *name, bool absent) {
	nb::object v = attr_opt(model, name);
	return v.is_valid() ? truthy(v) : absent;
}

// A missing attribute, None and an empty container all count as empty.
bool non_empty(nb::handle model, const char *name) {
	nb::object v = attr_opt(model, name);
	return v.is_valid() && !v.is_none() && nb::len(v) > 0;
}

[[noreturn]] void no_rule_engine() {
	raise_error(PyExc_RuntimeError, "vesk: this build cannot evaluate Datalog rules");
}

// Each of the four conditions is enough to return early: evaluation deferred, automatic evaluation
// off, no rules, or nothing changed.
nb::object evaluate_datalog_rules(nb::handle model, nb::handle) {
	if (flag(model, "_deferring_evaluation", false) || !flag(model, "auto_evaluate_rules", true) ||
	    !non_empty(model, "datalog_rules") || !flag(model, "datalog_dirty", false)) {
		return nb::none();
	}
	no_rule_engine();
}

nb::object evaluate_datalog_rules_incremental(nb::handle model, nb::handle on_error) {
	if (non_empty(model, "datalog_rules")) {
		no_rule_engine();
	}
	// Only "skip" clears the dirty flag; with "collect" it stays set, so the caller cannot rely on
	// the flag alone to know it is finished.
	nb::setattr(model, "datalog_dirty", nb::bool_(!nb::str("skip").equal(on_error)));
	return nb::list();
}

// Keyed by the identity of the rule object, so a later result for the same rule replaces the
// earlier one and no comparison defined by the rule is run.
void collect(nb::dict &by_rule, nb::handle results) {
	for (nb::handle r : results) {
		by_rule[nb::int_(reinterpret_cast<std::intptr_t>(r.attr("rule").ptr()))] = r;
	}
}

nb::object flush_and_evaluate(nb::handle model, nb::handle on_error) {
	bool raise_mode = nb::str("raise").equal(on_error);
	if (flag(model, "_deferring_evaluation", false)) {
		return raise_mode ? nb::none() : nb::object(nb::list());
	}
	// Looked up in the module at call time, so a replacement assigned there is the one used.
	nb::object evaluate = module_attr(kDatalog, "evaluate_datalog_rules");
	nb::dict by_rule;
	bool evaluated_with_nothing_pending = false;
	for (int pass = 0; pass < kMaxPasses; ++pass) {
		bool was_dirty = flag(model, "datalog_dirty", false);
		// Both flags are read before any work, so one pass acts on the state it started with.
		bool had_pending = non_empty(model, "_pending_rules");
		if (!was_dirty && !had_pending) {
			break;
		}
		if (was_dirty) {
			if (raise_mode) {
				try {
					evaluate(model);
				} catch (nb::python_error &e) {
					// Exceptions that are_ordinary rejects pass through unwrapped.
					if (!is_ordinary(e)) {
						throw;
					}
					nb::object err = nb::handle(PyExc_ValueError)(nb::str(e.value()));
					// SetContext takes over a reference, hence the extra count on the original
					// exception, which stays visible as the context of the ValueError.
					PyException_SetContext(err.ptr(), e.value().inc_ref().ptr());
					PyErr_SetObject(PyExc_ValueError, err.ptr());
					throw nb::python_error();
				}
			} else {
				// Stops the loop when the dirty flag outlives an evaluation. With "collect" and
				// nothing pending, the first pass evaluates and leaves the flag set, and the
				// second pass ends here.
				if (!had_pending && evaluated_with_nothing_pending) {
					break;
				}
				collect(by_rule, module_attr(kDatalog, "evaluate_datalog_rules_incremental")(model, on_error));
				evaluated_with_nothing_pending = !had_pending;
			}
		}
		if (had_pending) {
			if (raise_mode) {
				model.attr("flush_pending_rules")();
			} else {
				collect(by_rule, model.attr("flush_pending_rules")(on_error));
				// Flushing may have produced new facts, so the earlier evaluation no longer counts
				// as final.
				evaluated_with_nothing_pending = false;
			}
			// Rules may depend on what was just flushed, so the next pass has to evaluate them
			// again.
			if (non_empty(model, "datalog_rules")) {
				nb::setattr(model, "datalog_dirty", nb::bool_(true));
			}
		}
	}
	return raise_mode ? nb::none() : nb::object(nb::list(by_rule.values()));
}

} // namespace

void bind_rule_settling(nb::module_ &) {
	nb::module_ datalog = submodule(kDatalog);
	datalog.def("evaluate_datalog_rules", &evaluate_datalog_rules, "model"_a, "query"_a.none() = nb::none());
	datalog.def("evaluate_datalog_rules_incremental", &evaluate_datalog_rules_incremental, "model"_a,
	            "on_error"_a.none() = "collect");
	nb::module_ m = submodule("kelvo_duckdb.model_requirements");
	m.def("flush_and_evaluate", &flush_and_evaluate, "model"_a, "on_error"_a.none() = "raise");
}

} // namespace kelvo
