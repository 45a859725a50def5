/*
 * Decides which relations defined by a model's rules can be kept as incremental views.
 * get_fivm_eligible_relations takes the components and edges of the rule graph and keeps a member
 * that stands alone in its component, depends on itself and has no negated or aggregated edge. A
 * relationship with a join table is then judged by its rules' heads and its concepts' keys.
 * Anything else goes to weighted_eligibility_info, which returns None to reject it or a dictionary
 * holding the recursive rule, the base rules, the weight column and the key.
 */
#include "kelvo/rules/fivm/bridge_eligibility.hpp"
#include "kelvo/rules/fivm/bridge_model.hpp"
#include "kelvo/rules/fivm/rule_body_sql.hpp"

#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/module_attr.hpp"
#include "kelvo/common/core/submodules.hpp"
#include "kelvo/common/state/model_state.hpp"
#include "kelvo/compile/trees/readers.hpp"
#include "kelvo/database/load/sql_text.hpp"
#include "kelvo/database/proxy/sql_scan.hpp"
#include "kelvo/database/proxy/statement_text.hpp"
#include "kelvo/database/proxy/transactions.hpp"
#include "kelvo/language/expr/concept_reference.hpp"
#include "kelvo/language/expr/nodes.hpp"
#include "kelvo/language/expr/property_reference.hpp"
#include "kelvo/language/query/query_objects.hpp"
#include "kelvo/language/schema/concept.hpp"
#include "kelvo/language/schema/member_fields.hpp"
#include "kelvo/language/schema/model_access.hpp"
#include "kelvo/language/schema/property.hpp"
#include "kelvo/language/schema/relationship.hpp"
#include "kelvo/language/types/types.hpp"
#include "kelvo/rules/datalog/bound_constants.hpp"
#include "kelvo/rules/datalog/helpers.hpp"
#include "kelvo/rules/datalog/rule.hpp"
#include "kelvo/rules/datalog/scc.hpp"
#include "kelvo/rules/datalog/semiring.hpp"
#include "kelvo/rules/datalog/view_bridge_hooks.hpp"
#include "kelvo/rules/fivm/binders.hpp"
#include "kelvo/rules/fivm/bulk_load.hpp"

#include <cctype>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace kelvo::fivm_bridge {

// Any object other than those two gives None, even one that behaves the same, and
// weighted_eligibility_info then rejects the property.
nb::object weighted_semiring_fivm_name(nb::handle semiring) {
	if (semiring.is(module_attr(kSemiringModule, "TROPICAL"))) {
		return nb::str("tropical");
	}
	if (semiring.is(module_attr(kSemiringModule, "REAL"))) {
		return nb::str("real");
	}
	return nb::none();
}

// Looks up the literals to which the rule's filters bind the source concept of p. Exactly one is
// wanted: a rule bound to both 1 and 2, or not bound at all, gives None.
nb::object base_rule_filter_literal(nb::handle p, nb::handle base_rule) {
	nb::dict bound = detect_bound_constants(rule_query(base_rule));
	nb::object values = mapping_get(bound, source_concept_name(p));
	if (values.is_none() || nb::len(values) != 1) {
		return nb::none();
	}
	// The values are iterated rather than indexed, so a set works as well; the first one is the
	// only one here.
	for (nb::handle v : values) {
		return nb::borrow(v);
	}
	return nb::none();
}

std::optional<std::string> key_sql_type(nb::handle concept_obj, int depth) {
	nb::object keys = identity_keys(concept_obj);
	// The depth limit ends the walk when concepts are keyed by each other in a cycle: depths 0 to
	// 32 are followed, and 33 gives nullopt.
	if (keys.is_none() || nb::len(keys) == 0 || depth > 32) {
		return std::nullopt;
	}
	nb::object type;
	for (auto [k, v] : nb::borrow<nb::dict>(keys)) {
		type = nb::borrow(v);
		break;
	}
	// If A is keyed by B, and B by a type whose sql_type is BIGINT, the call for A recurses once
	// and returns BIGINT. A type without an sql_type falls back to VARCHAR.
	if (as_concept(type)) {
		return key_sql_type(type, depth + 1);
	}
	Type *t = as_type(type);
	nb::object sql = t ? t->sql_type.get() : nb::none();
	return sql.is_none() ? std::string("VARCHAR") : text_of(sql);
}

// A concept without identity keys passes too; two or more keys are what fails.
bool single_key(nb::handle concept_obj) {
	nb::object keys = identity_keys(concept_obj);
	return keys.is_none() || nb::len(keys) <= 1;
}

// Gives an empty string when the type has no name to read, which the weight check below treats as
// not numeric.
std::string type_name_of(nb::handle member) {
	nb::object type = member_target_type(member);
	if (Type *t = as_type(type)) {
		if (const std::string *text = t->name.text()) {
			return *text;
		}
		nb::object name = t->name.get();
		return name.is_none() ? "" : text_of(name);
	}
	// A target typed by a Python class.
	nb::object name = type.is_none() ? nb::object() : attr_opt(type, "__name__");
	return name.is_valid() && !name.is_none() ? text_of(name) : "";
}

std::string column_of(nb::handle member) {
	auto col = member_column_name(member);
	return col ? *col : member_name_text(member);
}

// Works by elimination: the first condition that fails returns None, so a returned dictionary
// means they all held. The rules passed in must be the defining rules of p.
nb::object weighted_eligibility_info(nb::handle model, nb::handle p, nb::handle rules) {
	Property *prop = as_property(p);
	if (!prop || prop->is_concept_to_concept) {
		return nb::none();
	}
	nb::object recursive = nb::none();
	nb::list base;
	int readers = 0;
	// Of three rules where one reads p in its body, that one becomes the recursive rule and the
	// other two are base rules. A second reader would overwrite the first, so the count is checked
	// before recursive is used.
	for (nb::handle r : rules) {
		if (reads(r, p)) {
			++readers;
			recursive = nb::borrow(r);
		} else {
			base.append(r);
		}
	}
	if (readers != 1) {
		return nb::none();
	}
	// Declared or inferred, the semiring lives in the member's own instance dictionary.
	nb::object semiring = own_field(p, "semiring");
	nb::object semiring_name = weighted_semiring_fivm_name(semiring.is_valid() ? semiring : nb::none());
	if (semiring_name.is_none()) {
		return nb::none();
	}
	// Each entry is a table and column pair. With none or several there is no single weight to
	// carry.
	nb::list numeric = nb::list(module_attr(kSemiringModule, "_numeric_body_columns")(model, recursive));
	if (nb::len(numeric) != 1) {
		return nb::none();
	}
	nb::object weight_table = numeric[0][0], weight_col = numeric[0][1];
	nb::object structural = nb::none();
	int structurals = 0;
	for (nb::handle pair : rule_body_properties(recursive)) {
		nb::object rel = pair[0];
		if (!rel.is(p) && is_bridge_relationship(rel)) {
			++structurals;
			structural = rel;
		}
	}
	// The count is tested first because structural is still None when nothing was found. Past that
	// test, is_bridge_relationship has held, so the join table pointer can be dereferenced. The
	// weight has to sit in the same table as the relationship it weighs.
	if (structurals != 1 || join_table_of(structural)->table_name != text_of(weight_table)) {
		return nb::none();
	}
	std::string weight_type;
	// A second pass over the body finds the property stored in the weight column, to learn its
	// declared type. If none matches, weight_type stays empty and is rejected below.
	for (nb::handle pair : rule_body_properties(recursive)) {
		nb::object rel = pair[0];
		if (rel.is(p) || as_relationship(rel)) {
			continue;
		}
		nb::object dest = get_dest_table(model, rel);
		if (!dest.is_none() && text_of(dest) == text_of(weight_table) && column_of(rel) == text_of(weight_col)) {
			weight_type = type_name_of(rel);
			break;
		}
	}
	if (weight_type != "Float" && weight_type != "Integer") {
		return nb::none();
	}
	for (nb::handle b : base) {
		nb::object target = consequence_target(first_consequence(b));
		// Python's bool is a subclass of int, so it has to be excluded by name: 0 and 1.5 pass,
		// True does not.
		bool numeric_value = (PyLong_Check(target.ptr()) && !PyBool_Check(target.ptr())) || PyFloat_Check(target.ptr());
		if (!numeric_value || base_rule_filter_literal(p, b).is_none()) {
			return nb::none();
		}
	}
	nb::object concept_obj = concept_named(model, source_concept_name(p));
	if (concept_obj.is_none()) {
		return nb::none();
	}
	nb::object keys = identity_keys(concept_obj);
	if (keys.is_none() || nb::len(keys) == 0) {
		return nb::none();
	}
	nb::dict info;
	info["recursive_rule"] = recursive;
	info["base_rules"] = base;
	info["semiring_name"] = semiring_name;
	info["weight_table"] = weight_table;
	info["weight_col"] = weight_col;
	info["structural_relation"] = structural;
	info["concept"] = concept_obj;
	info["pk_name"] = nb::str(first_key(concept_obj).c_str());
	info["pk_sql_type"] = nb::str(key_sql_type(concept_obj).value_or("VARCHAR").c_str());
	return info;
}

// An edge counts whichever end p is on.
bool touches(nb::handle edges, nb::handle p) {
	for (nb::handle e : edges) {
		if (nb::object(e[0]).is(p) || nb::object(e[1]).is(p)) {
			return true;
		}
	}
	return false;
}

nb::object get_fivm_eligible_relations(nb::handle model) {
	nb::set eligible;
	// A model without the enable_fivm_bridge attribute counts as switched off and gets the empty
	// set.
	if (!truthy(nb::getattr(model, "enable_fivm_bridge", nb::bool_(false)))) {
		return eligible;
	}
	nb::object rules = rules_of(model);
	if (nb::len(rules) == 0) {
		return eligible;
	}
	nb::tuple results = graph_results(rule_graph(rules));
	nb::object components = results[0];
	nb::dict defining = nb::borrow<nb::dict>(results[1]);
	nb::object adjacency = results[2], negated = results[3], aggregated = results[4];
	for (nb::handle component : components) {
		// Relations that are recursive through each other, p through q and q through p, share a
		// component and are all passed over.
		if (nb::len(component) != 1) {
			continue;
		}
		nb::object p = component[0];
		nb::object next = mapping_get(adjacency, p);
		// A relation that is not recursive also forms a component of one; only a member found
		// among its own neighbours goes on.
		if (next.is_none() || !contains(next, p)) {
			continue;
		}
		nb::list rules_of_p = defining_of(defining, p);
		if (nb::len(rules_of_p) == 0 || touches(negated, p) || touches(aggregated, p)) {
			continue;
		}
		if (is_bridge_relationship(p)) {
			int readers = 0;
			bool plain = true;
			// Exactly one rule may read the relation itself, while each of its rules needs a head
			// that is a relationship call without an aggregate.
			for (nb::handle r : rules_of_p) {
				readers += reads(r, p) ? 1 : 0;
				plain = plain && !as_datalog_rule(r)->head_aggregate && is_relationship_call(first_consequence(r));
			}
			// The bridge projects the first key only: a composite identity is left to the rules.
			Relationship *rel = as_relationship(p);
			for (const auto &name : {rel->source_concept_name, rel->target_concept_name}) {
				nb::object c = name ? concept_named(model, nb::str(name->c_str())) : nb::none();
				plain = plain && (c.is_none() || single_key(c));
			}
			if (readers == 1 && plain) {
				eligible.add(p);
			}
			continue;
		}
		if (!weighted_eligibility_info(model, p, rules_of_p).is_none()) {
			eligible.add(p);
		}
	}
	return eligible;
}

} // namespace kelvo::fivm_bridge
