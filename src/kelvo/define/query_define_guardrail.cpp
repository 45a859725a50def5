// kelvo_duckdb.query_define_guardrail: a define without filters may not write a relation that a
// registered rule heads: the engine recomputes such a relation from its rules and would drop the rows.
#include "kelvo/core/errors.hpp"
#include "kelvo/core/interp.hpp"
#include "kelvo/core/submodules.hpp"
#include "kelvo/define/binders.hpp"
#include "kelvo/define/immediate.hpp"
#include "kelvo/define/load_run.hpp"
#include "kelvo/expr/base_expression.hpp"

namespace kelvo {

namespace {

// ("property" | "relationship", identity of the declared member), or None: members compare by
// object, never by name.
nb::object consequence_relation_identity(nb::handle cons) {
	if (cons.is_none()) {
		return nb::none();
	}
	// The identity is the address of the declared Python object, so two members with the same name
	// on different concepts stay apart. It holds only while that object lives, so it should be
	// compared at once and not stored.
	if (kind_of(cons) == ExprKind::PropertyReferenceCall) {
		nb::object prop_obj = cons.attr("prop_ref").attr("prop_obj");
		return nb::make_tuple("property", nb::int_(reinterpret_cast<std::uintptr_t>(prop_obj.ptr())));
	}
	if (fact_class_named(cons, "RelationshipCall")) {
		return nb::make_tuple("relationship", nb::int_(reinterpret_cast<std::uintptr_t>(cons.attr("rel").ptr())));
	}
	// Any other consequence has no identity, and check_no_conflicting_rule returns at once for it.
	return nb::none();
}

// Gives the name for the error text. It is called only after an identity was found, so a
// consequence without rel has a prop_ref to read.
std::string member_name(nb::handle cons) {
	nb::object rel = attr_or(cons, "rel", nb::none());
	if (!rel.is_none()) {
		return text_of(rel.attr("name"));
	}
	nb::object prop_obj = cons.attr("prop_ref").attr("prop_obj");
	nb::object name = attr_opt(prop_obj, "name");
	return name.is_valid() ? text_of(name) : std::string("?");
}

} // namespace

// Compares one consequence with each head of each registered rule and raises at the first match.
// run_raw_define calls it for all consequences before it declares or writes anything, so a refusal
// leaves the database as it was. A model without datalog_rules passes.
void check_no_conflicting_rule(nb::handle model, nb::handle cons) {
	nb::object key = consequence_relation_identity(cons);
	if (key.is_none()) {
		return;
	}
	for (nb::handle rule : attr_or(model, "datalog_rules", nb::list())) {
		for (nb::handle rc : attr_or(rule, "consequences", nb::list())) {
			// Both the kind and the address must agree. A rule head without an identity gives
			// None, which never equals the tuple in key.
			if (!key.equal(consequence_relation_identity(rc))) {
				continue;
			}
			std::string kind = text_is(key[0], "relationship") ? "relationship" : "property";
			std::string name = member_name(cons);
			raise_error(PyExc_ValueError,
			            "An unconditional define() (no .where()) can't safely write to " + kind + " '" + name +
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
	// nanobind refuses None for an argument unless it is marked with .none(); the mark lets None
	// reach the test in consequence_relation_identity.
	m.def("check_no_conflicting_rule", &check_no_conflicting_rule, "model"_a, "consequence"_a.none());
	m.def("_consequence_relation_identity", &consequence_relation_identity, "consequence"_a.none());
}

} // namespace kelvo
