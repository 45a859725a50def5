/*
 * Keeps the outcome of one rule as a Python object, made either from C++ or by the Python
 * constructor, and reads the rule back from it. Neither way of making one checks that `ok` and
 * `error` agree. The rule and the error are both shown to the garbage collector, since an
 * exception's traceback can lead back to the result that holds it.
 */
#include "kelvo/rules/datalog/rule_result.hpp"

#include "kelvo/common/core/gc.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/submodules.hpp"
#include "kelvo/rules/datalog/binders.hpp"

namespace kelvo {

namespace {

// Exactly four attributes and no instance dict: a misspelt attribute is an error, not a new field.
struct RuleResult {
	nb::object rule;
	std::string description;
	bool ok = false;
	nb::object error;

	template <class F>
	void for_each_ref(F &&f) {
		f(rule);
		f(error);
	}
};

std::string rule_result_repr(const RuleResult &r) {
	// `ok` alone decides the form, and `error` is not read on success. A failure reads like
	// `RuleResult('load', FAILED: ValueError: bad)`.
	std::string status =
	    r.ok ? "ok" : "FAILED: " + text_of(nb::handle(r.error.type()).attr("__name__")) + ": " + text_of(r.error);
	return "RuleResult(" + repr_text(nb::str(r.description.data(), r.description.size())) + ", " + status + ")";
}

} // namespace

nb::object new_rule_result(nb::handle rule, const std::string &description, bool ok, nb::handle error) {
	return nb::cast(RuleResult{nb::borrow(rule), description, ok, nb::borrow(error)}, nb::rv_policy::move);
}

// Stand-in reader: a replaced evaluator may hand back results of its own with a `rule`.
nb::object result_rule(nb::handle result) {
	// An instance whose `__init__` has not run has no constructed fields, so it must not be read
	// directly.
	if (nb::isinstance<RuleResult>(result) && nb::inst_ready(result)) {
		return nb::inst_ptr<RuleResult>(result)->rule;
	}
	return result.attr("rule");
}

void bind_rule_result(nb::module_ &) {
	nb::module_ m = submodule("kelvo_duckdb.model_requirements");
	nb::class_<RuleResult>(m, "RuleResult", nb::type_slots(gc_slots<RuleResult>()))
	    .def(
	        "__init__",
	        [](RuleResult *self, nb::object rule, std::string description, bool ok, nb::object error) {
		        new (self) RuleResult{std::move(rule), std::move(description), ok, std::move(error)};
	        },
	        "rule"_a.none(), "description"_a, "ok"_a, "error"_a.none() = nb::none())
	    .def_rw("rule", &RuleResult::rule, nb::arg("value").none())
	    .def_rw("description", &RuleResult::description)
	    .def_rw("ok", &RuleResult::ok)
	    .def_rw("error", &RuleResult::error, nb::arg("value").none())
	    .def("__repr__", &rule_result_repr);
}

} // namespace kelvo
