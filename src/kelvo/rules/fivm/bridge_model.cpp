/*
 * Reads from a model's Python objects what the bridge works with: rules, the relations they
 * define, rule heads, concept keys and view names. Lookups where absence is ordinary, such as
 * join_table_of and defining_of, answer with a null pointer, None or an empty list. The typed
 * readers go through not_a instead, which raises, so their callers can use the result unchecked. A
 * head is read in steps: first_consequence fetches it, relationship_call checks its kind, and
 * consequence_target takes the value from it.
 */
#include "kelvo/rules/fivm/bridge_model.hpp"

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

std::string fivm_view_name(const std::string &table) {
	return kPrefix + table;
}

// Table person and property cost give __fivm__person__cost. The parts are joined as they are, so
// the result still needs quoting where it goes into SQL.
std::string fivm_property_view_name(const std::string &concept_table, const std::string &prop) {
	return kPrefix + concept_table + "__" + prop;
}

void execute(nb::handle model, const std::string &sql, nb::handle params) {
	// The default handle is invalid and means no parameters. None is a valid handle, so it would
	// be passed on as the parameters.
	if (params.is_valid()) {
		execute_on_model(model, sql, params);
	} else {
		execute_on_model(model, sql);
	}
}

// Null both for a member that is not a relationship and for one not mapped to a join table, so
// check is_bridge_relationship before dereferencing.
JoinTable *join_table_of(nb::handle member) {
	Relationship *rel = as_relationship(member);
	return rel ? as_join_table(rel->mapped_to) : nullptr;
}

bool is_bridge_relationship(nb::handle member) {
	return as_relationship(member) && join_table_of(member);
}

nb::object rules_of(nb::handle model) {
	nb::object rules = state_get(model, &Model::datalog_rules, "datalog_rules");
	// An absent field and None both become a new empty list, so callers can take its length at
	// once. That list is not stored on the model: appending to it registers no rule.
	return !rules.is_valid() || rules.is_none() ? nb::object(nb::list()) : rules;
}

nb::dict defining_rules(nb::handle model) {
	return nb::borrow<nb::dict>(graph_results(rule_graph(rules_of(model)))[1]);
}

nb::list defining_of(nb::dict &defining, nb::handle relation) {
	nb::object found = mapping_get(defining, relation);
	return found.is_none() ? nb::list() : nb::list(found);
}

bool reads(nb::handle rule, nb::handle relation) {
	for (nb::handle pair : rule_body_properties(rule)) {
		// Members are matched by identity, so an equal but separate object does not count as a
		// read.
		if (nb::object(pair[0]).is(relation)) {
			return true;
		}
	}
	return false;
}

// A rule with several consequences is represented by its first one; the index needs at least one
// to be there.
nb::object first_consequence(nb::handle rule) {
	return nb::object(rule_consequences(rule))[0];
}

bool is_relationship_call(nb::handle h) {
	return as_expression(h) && kind_of(h) == ExprKind::PropertyReferenceCall;
}

[[noreturn]] void not_a(const char *what, nb::handle h) {
	raise_error(PyExc_TypeError, std::string("FIVM bridge: expected ") + what + ", got " + Py_TYPE(h.ptr())->tp_name);
}

PropertyReferenceCall &relationship_call(nb::handle head) {
	if (!is_relationship_call(head)) {
		not_a("a relationship call", head);
	}
	// The cast relies on the kind checked just above.
	return *static_cast<PropertyReferenceCall *>(as_expression(head));
}

nb::object consequence_target(nb::handle head) {
	return relationship_call(head).target;
}

nb::object call_concept_ref(const PropertyReferenceCall &call) {
	PropertyReference *ref = as_property_reference(call.prop_ref);
	if (!ref) {
		not_a("a member reference", call.prop_ref);
	}
	return ref->concept_ref;
}

nb::object referenced_concept(nb::handle concept_ref) {
	ConceptReference *ref = as_concept_reference(concept_ref);
	if (!ref) {
		not_a("a concept reference", concept_ref);
	}
	return ref->cpt;
}

nb::object identity_keys(nb::handle concept_obj) {
	Concept *c = as_concept(concept_obj);
	if (!c) {
		not_a("a concept", concept_obj);
	}
	// Keys that were never set become None, but an empty dictionary is returned as it is, so
	// callers test the length as well.
	return c->identify_by.is_valid() ? c->identify_by : nb::none();
}

// A missing name passes through as None, which lets callers chain this with source_concept_name.
nb::object concept_named(nb::handle model, nb::handle name) {
	return name.is_none() ? nb::none() : model_concept_named(model, text_of(name));
}

nb::object source_concept_name(nb::handle member) {
	const std::optional<std::string> *name = nullptr;
	if (Property *p = as_property(member)) {
		name = &p->source_concept_name;
	} else if (Relationship *r = as_relationship(member)) {
		name = &r->source_concept_name;
	} else {
		// This does not return, so name is set by the time it is dereferenced below.
		not_a("a property or a relationship", member);
	}
	return *name ? nb::object(nb::str((*name)->c_str())) : nb::none();
}

nb::object member_target_type(nb::handle member) {
	if (Property *p = as_property(member)) {
		return p->target_type;
	}
	if (Relationship *r = as_relationship(member)) {
		return r->target_type;
	}
	not_a("a property or a relationship", member);
}

Query &query_of(nb::handle query) {
	Query *q = as_query(query);
	if (!q) {
		not_a("a query", query);
	}
	return *q;
}

nb::object projected_copy(nb::handle query) {
	Query &q = query_of(query);
	// Only the model and the filters are handed over; whatever the original query selects is left
	// behind.
	return new_query(q.model, nb::list(q.filters));
}

} // namespace kelvo::fivm_bridge
