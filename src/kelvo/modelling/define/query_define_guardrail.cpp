// kelvo_duckdb.query_define_guardrail: a define without filters may not write a relation that a
// registered rule heads: the engine recomputes such a relation from its rules and would drop the rows.
#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/submodules.hpp"
#include "kelvo/common/state/model_state.hpp"
#include "kelvo/language/expr/base_expression.hpp"
#include "kelvo/language/schema/member_fields.hpp"
#include "kelvo/modelling/define/binders.hpp"
#include "kelvo/modelling/define/fact_fields.hpp"
#include "kelvo/modelling/define/immediate.hpp"
#include "kelvo/modelling/define/load_run.hpp"

namespace kelvo {

namespace {

nb::object member_of(nb::handle cons) {
	if (PropertyReferenceCall *call = member_call(cons)) {
		PropertyReference *ref = member_reference(call->prop_ref);
		return ref ? ref->prop_obj : nb::object();
	}
	if (RelationshipCall *call = relationship_call(cons)) {
		return call->rel;
	}
	return nb::object();
}

// ("property" | "relationship", identity of the declared member), or None: members compare by
// object, never by name.
nb::object consequence_relation_identity(nb::handle cons) {
	nb::object member = member_of(cons);
	if (!member.is_valid()) {
		return nb::none();
	}
	return nb::make_tuple(member_call(cons) ? "property" : "relationship",
	                      nb::int_(reinterpret_cast<std::uintptr_t>(member.ptr())));
}

// The rule's consequences; a rule that carries none heads nothing.
nb::object rule_consequences(nb::handle rule) {
	// Rules are the rule engine's objects, built later; what they carry is read by name.
	nb::object found = attr_opt(rule, "consequences");
	return found.is_valid() ? found : nb::list();
}

} // namespace

void check_no_conflicting_rule(nb::handle model, nb::handle cons) {
	nb::object key = consequence_relation_identity(cons);
	if (key.is_none()) {
		return;
	}
	nb::object rules = state_get(model, &Model::datalog_rules, "datalog_rules");
	if (!rules.is_valid() || rules.is_none()) {
		return;
	}
	for (nb::handle rule : rules) {
		for (nb::handle rc : rule_consequences(rule)) {
			if (!key.equal(consequence_relation_identity(rc))) {
				continue;
			}
			std::string kind = text_is(key[0], "relationship") ? "relationship" : "property";
			nb::object member = member_of(cons);
			std::string name = member_name_text(member);
			raise_error(PyExc_ValueError,
			            "An unconditional define() (no .where()) can't safely write to " + kind + " '" +
			                (name.empty() ? std::string("?") : name) +
			                "' -- it already has a registered where(...).define(...) rule. Vesk's Datalog engine "
			                "fully recomputes a rule-headed relation's contents from its own rule set on every "
			                "evaluation pass (which fires on nearly every subsequent statement), silently "
			                "discarding anything written any other way, including this call -- so an "
			                "unconditional define() here would appear to succeed and then vanish. Use "
			                "model.define_facts(...) instead: it expresses these facts as their own rule, which "
			                "correctly unions with the existing one for '" +
			                name + "' rather than losing to it.");
		}
	}
}

void bind_query_define_guardrail(nb::module_ &) {
	nb::module_ m = submodule("kelvo_duckdb.query_define_guardrail");
	m.def("check_no_conflicting_rule", &check_no_conflicting_rule, "model"_a, "consequence"_a.none());
	m.def("_consequence_relation_identity", &consequence_relation_identity, "consequence"_a.none());
}

} // namespace kelvo
