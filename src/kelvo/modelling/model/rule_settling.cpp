// kelvo_duckdb.model_requirements.flush_and_evaluate. It is on the path of every statement, so a
// call with nothing to do only reads flags.
#include "kelvo/modelling/model/rule_settling.hpp"

#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/module_attr.hpp"
#include "kelvo/common/core/submodules.hpp"
#include "kelvo/common/state/model_state.hpp"
#include "kelvo/database/proxy/model_flags.hpp"
#include "kelvo/execution/pipeline/model_hooks.hpp"
#include "kelvo/modelling/model/binders.hpp"
#include "kelvo/modelling/model/model.hpp"
#include "kelvo/rules/datalog/rule_result.hpp"

#include <string>

namespace kelvo {

namespace {

constexpr const char *kDatalog = "kelvo_duckdb.compiler.datalog_compiler";
constexpr int kMaxPasses = 10;

// A flag of a stand-in model, `absent` when it has none.
bool attribute_flag(nb::handle model, const char *name, bool absent) {
	nb::object v = attr_opt(model, name);
	return v.is_valid() ? truthy(v) : absent;
}

bool deferring(nb::handle model) {
	return state_flag(model, &Model::deferring_evaluation, "_deferring_evaluation", false);
}

// Stored results a restricted run left partial want an evaluation as much as changed ones.
bool datalog_dirty(nb::handle model) {
	if (Model *m = as_model(model)) {
		return m->datalog_dirty || m->datalog_partial;
	}
	return attribute_flag(model, "datalog_dirty", false);
}

void set_datalog_dirty(nb::handle model, bool value) {
	if (Model *m = as_model(model)) {
		set_datalog_dirty(*m, value);
		return;
	}
	nb::setattr(model, "datalog_dirty", nb::bool_(value));
}

// A list of the model that is absent before the constructor makes it: absent counts as empty.
bool non_empty(nb::handle model, nb::object Model::*field, const char *name) {
	nb::object v = state_get(model, field, name);
	return v.is_valid() && !v.is_none() && nb::len(v) > 0;
}

bool has_datalog_rules(nb::handle model) {
	return non_empty(model, &Model::datalog_rules, "datalog_rules");
}

bool has_pending_rules(nb::handle model) {
	return non_empty(model, &Model::pending_rules, "_pending_rules");
}

// What a query's read asks first: a subclass or a stand-in may settle in its own way, so only the
// library's Model itself is ever spared. Settled rules are no work: a write marks them changed, so
// a read pays for them only after one, as a model without rules pays nothing.
bool has_read_work(nb::handle model) {
	return !proxy_model::is_library_model(model) || non_empty(model, &Model::requirements, "_requirements") ||
	       has_pending_rules(model) || (has_datalog_rules(model) && datalog_dirty(model));
}

// Callers and tests replace the method on the instance to stand in for the rule engine.
void settle_through_the_model(nb::handle model) {
	model.attr("flush_and_evaluate")();
}

void evaluate_for_query(nb::handle model, nb::handle query) {
	module_attr(kDatalog, "evaluate_datalog_rules")(model, query);
}

void collect(nb::dict &by_rule, nb::handle results) {
	for (nb::handle r : results) {
		by_rule[nb::int_(reinterpret_cast<std::intptr_t>(result_rule(r).ptr()))] = r;
	}
}

} // namespace

nb::object flush_and_evaluate(nb::handle model, nb::handle on_error) {
	bool raise_mode = nb::str("raise").equal(on_error);
	if (deferring(model)) {
		return raise_mode ? nb::none() : nb::object(nb::list());
	}
	nb::object evaluate = module_attr(kDatalog, "evaluate_datalog_rules");
	nb::dict by_rule;
	bool evaluated_with_nothing_pending = false;
	for (int pass = 0; pass < kMaxPasses; ++pass) {
		bool was_dirty = datalog_dirty(model);
		bool had_pending = has_pending_rules(model);
		if (!was_dirty && !had_pending) {
			break;
		}
		if (was_dirty) {
			if (raise_mode) {
				try {
					evaluate(model);
				} catch (nb::python_error &e) {
					if (!is_ordinary(e)) {
						throw;
					}
					nb::object err = nb::handle(PyExc_ValueError)(nb::str(e.value()));
					PyException_SetContext(err.ptr(), e.value().inc_ref().ptr());
					PyErr_SetObject(PyExc_ValueError, err.ptr());
					throw nb::python_error();
				}
			} else {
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
				evaluated_with_nothing_pending = false;
			}
			if (has_datalog_rules(model)) {
				set_datalog_dirty(model, true);
			}
		}
	}
	return raise_mode ? nb::none() : nb::object(nb::list(by_rule.values()));
}

void bind_settling(nb::module_ &) {
	install_model_hooks([](ModelHooks &hooks) {
		hooks.has_read_work = &has_read_work;
		hooks.evaluate_rules = &evaluate_for_query;
		hooks.settle_rules = &settle_through_the_model;
	});
	nb::module_ m = submodule("kelvo_duckdb.model_requirements");
	m.def("flush_and_evaluate", &flush_and_evaluate, "model"_a, "on_error"_a.none() = "raise");
	nb::setattr(model_class(), "flush_and_evaluate",
	            nb::cpp_function(&flush_and_evaluate, nb::is_method(), nb::name("flush_and_evaluate"),
	                             "Applies pending rules, then evaluates the recursive ones; returns the rule results: "
	                             "model.flush_and_evaluate().",
	                             "on_error"_a.none() = "raise"));
}

} // namespace kelvo
