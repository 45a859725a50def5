// kelvo_duckdb.model_rules: define's classification. Plain facts go to the loaders; views and
// rules are not built yet and say so. define_facts makes each fact a rule of its own.
#include "kelvo/core/errors.hpp"
#include "kelvo/core/held_context.hpp"
#include "kelvo/core/interp.hpp"
#include "kelvo/core/submodules.hpp"
#include "kelvo/datalog/rule.hpp"
#include "kelvo/define/binders.hpp"
#include "kelvo/define/fact_fields.hpp"
#include "kelvo/define/loaders.hpp"
#include "kelvo/expr/base_expression.hpp"
#include "kelvo/query/query_objects.hpp"
#include "kelvo/schema/concept.hpp"

namespace kelvo {

namespace {

bool is_view_form(nb::args rules) {
	return nb::len(rules) == 2 && kind_of(rules[0]) == ExprKind::Concept && as_query(rules[1]);
}

bool heads_a_rule(nb::handle rule) {
	ExprKind k = kind_of(rule);
	if (k == ExprKind::RelationshipCall || k == ExprKind::PropertyReferenceCall || k == ExprKind::Expression) {
		return true;
	}
	if (auto fields = entity_creation_fields(rule)) {
		for (auto [name, v] : nb::borrow<nb::dict>(fields->properties)) {
			ExprKind vk = kind_of(v);
			// A look-up names the entity a link goes to: a plain fact, like the entity's own key.
			if (vk == ExprKind::ConceptReference && lookup_fields_of(v).is_valid()) {
				continue;
			}
			if (vk == ExprKind::Concept || vk == ExprKind::ConceptReference || vk == ExprKind::Expression ||
			    vk == ExprKind::FunctionCall || vk == ExprKind::PropertyReference || vk == ExprKind::Aggregate) {
				return true;
			}
		}
	}
	return false;
}

nb::object define(nb::handle model, nb::args rules) {
	if (is_view_form(rules)) {
		raise_error(PyExc_NotImplementedError, "define(Concept, query) views are not available yet");
	}
	for (nb::handle rule : rules) {
		if (heads_a_rule(rule)) {
			raise_error(PyExc_NotImplementedError,
			            "define(...) of a rule (a consequence to derive from other facts) is not available yet");
		}
	}
	load_facts(model, rules);
	return nb::borrow(model);
}

// A fact about a relation that rules also derive survives every evaluation only as a rule: each
// becomes one with an empty body, its own look-ups saying which rows it means.
nb::object define_facts(nb::handle model, nb::args consequences) {
	nb::object rules = model.attr("datalog_rules");
	for (nb::handle fact : consequences) {
		nb::list heads;
		heads.append(fact);
		rules.attr("append")(new_datalog_rule(heads, nb::type<Query>()(model, nb::list())));
	}
	HeldContext rule_only(model.attr("rule_only_change")());
	nb::setattr(model, "datalog_dirty", nb::bool_(true));
	return nb::borrow(model);
}

} // namespace

void bind_model_rules(nb::module_ &) {
	nb::module_ m = submodule("kelvo_duckdb.model_rules");
	m.def("define", &define, "model"_a, "rules"_a);
	m.def("define_facts", &define_facts, "model"_a, "consequences"_a);
}

} // namespace kelvo
