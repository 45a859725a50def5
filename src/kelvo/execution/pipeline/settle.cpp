// Stage 1's settling (pipeline.hpp): the model's requirements and rules brought in step before a
// query reads, over the hooks the run and model areas install (model_hooks.hpp).
#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/pyio.hpp"
#include "kelvo/common/state/read_only_run.hpp"
#include "kelvo/execution/pipeline/model_hooks.hpp"
#include "kelvo/execution/pipeline/pipeline.hpp"
#include "kelvo/rules/datalog/magic.hpp"

#include <string>

namespace kelvo {

namespace {

void evaluate_rules(nb::handle query, nb::handle model) {
	try {
		model_hooks().evaluate_rules(model, query);
	} catch (nb::python_error &e) {
		if (!is_ordinary(e)) {
			throw;
		}
		nb::object on_error = attr_or(model, "rule_evaluation_on_error", nb::str("raise"));
		std::string text = text_of(e.value());
		if (text_is(on_error, "warn")) {
			py_print("WARNING: datalog rule evaluation failed: " + text);
			return;
		}
		std::string message =
		    "datalog rule evaluation failed: " + text +
		    "\nEvery concept these rules derive is empty, so any result below this is computed over "
		    "underived data. Fix the rule, or set model.rule_evaluation_on_error = \"warn\" to proceed "
		    "anyway.";
		nb::object cause = nb::borrow(e.value());
		nb::object raised = nb::handle(PyExc_RuntimeError)(nb::str(message.c_str()));
		nb::setattr(raised, "__cause__", cause);
		PyErr_SetObject(PyExc_RuntimeError, raised.ptr());
		throw nb::python_error();
	}
}

} // namespace

// A model without requirements or rules spares every read the calls. A model whose evaluation may
// be restricted to what the query binds has nothing else to settle, and its rules meet the query first.
void settle_before_read(nb::handle query, nb::handle model) {
	if (!model_hooks().has_read_work(model)) {
		return;
	}
	// The model's own work: what it declares stays, also when a read-only run's query sets it off.
	OutsideReadOnlyRun settling;
	if (may_restrict(model)) {
		evaluate_rules(query, model);
		return;
	}
	model_hooks().check_requirements(model);
	evaluate_rules(query, model);
}

} // namespace kelvo
