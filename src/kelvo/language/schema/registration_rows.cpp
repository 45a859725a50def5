#include "kelvo/language/schema/registration_rows.hpp"

#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/fields.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/database/catalog/catalog_batch.hpp"
#include "kelvo/language/schema/concept.hpp"
#include "kelvo/language/schema/concept_schema.hpp"
#include "kelvo/language/schema/key_column.hpp"
#include "kelvo/language/schema/mapping_text.hpp"
#include "kelvo/language/schema/model_access.hpp"
#include "kelvo/language/schema/property.hpp"
#include "kelvo/language/schema/relationship.hpp"
#include "vesk/catalog/catalog.hpp"
#include "vesk/common/error.hpp"
#include "vesk/common/sql_text.hpp"

namespace kelvo {

namespace {

using vesk::catalog::Mapping;
using vesk::catalog::RegistrationKind;

nb::str text(const std::string &s) {
	return nb::str(s.data(), s.size());
}

Concept &concept_of(nb::handle cpt, const std::string &what) {
	Concept *c = as_concept(cpt);
	if (!c) {
		raise_error(PyExc_TypeError, what + " is a Concept, got " + repr_text(cpt));
	}
	return *c;
}

std::string names(const std::vector<std::string> &list, const std::string &what) {
	try {
		return vesk::catalog::join_names(list, what);
	} catch (const vesk::EngineError &e) {
		raise_error(PyExc_ValueError, e.what());
	}
}

std::optional<std::string> column_of(nb::handle member) {
	if (Property *p = as_property(member)) {
		return p->column_name;
	}
	if (Relationship *r = as_relationship(member)) {
		return r->column_name;
	}
	return std::nullopt;
}

// The column beside the two ends of a bridge, when the member carries a value.
std::optional<std::string> bridge_value_column(nb::handle member, nb::handle member_name) {
	if (Relationship *r = as_relationship(member)) {
		if (!r->value_type) {
			return std::nullopt;
		}
		return r->value_column_name && !r->value_column_name->empty() ? *r->value_column_name : "value";
	}
	Property &p = *as_property(member);
	if (p.target_type.is_none()) {
		return std::nullopt;
	}
	return p.column_name && !p.column_name->empty() ? *p.column_name : text_of(member_name);
}

// The bridge that holds `concept_name`'s rows, its qualification derived from the model as it is
// now: subtypes declared since the member may have made an end hierarchy-global.
nb::object settled_bridge(nb::handle model, const std::string &concept_name, nb::handle member,
                          const std::optional<std::string> &target) {
	Property *p = as_property(member);
	Relationship *r = as_relationship(member);
	nb::object &mapped = p ? p->mapped_to : r->mapped_to;
	nb::object bridge = r ? relationship_bridge_for(*r, text(concept_name)) : mapped;
	std::optional<std::string> source = p ? p->source_concept_name : r->source_concept_name;
	nb::object resolved = resolve_bridge_qualification(model, bridge, source ? source : concept_name, target);
	if (resolved.is(bridge)) {
		return resolved;
	}
	if (r && r->concept_bridges.is_valid() && nonempty(r->concept_bridges) &&
	    nb::borrow<nb::dict>(r->concept_bridges).contains(text(concept_name))) {
		r->concept_bridges[text(concept_name)] = resolved;
	}
	if (mapped.is(bridge)) {
		mapped = resolved;
	}
	return resolved;
}

} // namespace

RegistrationRow concept_row(nb::handle cpt) {
	return concept_row(cpt, identity_scheme(cpt));
}

RegistrationRow concept_row(nb::handle cpt, nb::handle identity) {
	Concept &c = concept_of(cpt, "a registered concept");
	std::vector<std::string> keys, parents;
	for (nb::handle key : identity) {
		keys.push_back(identity_key_column(cpt, key));
	}
	if (keys.empty()) {
		keys.push_back("id");
	}
	for (nb::handle p : concept_parents(cpt)) {
		parents.push_back(concept_of(p, "a parent of " + c.concept_name).concept_name);
	}
	const std::string quoted = vesk::quote_identifier(c.concept_name);
	return {RegistrationKind::Concept, nb::make_tuple(text(c.concept_name), text_or_none(c.table_name),
	                                                  text(names(keys, "key columns for concept " + quoted)),
	                                                  text(names(parents, "parent concepts for concept " + quoted)))};
}

std::optional<RegistrationRow> synthetic_mark_row(nb::handle cpt) {
	Concept &c = concept_of(cpt, "a registered concept");
	if (!c.cte_backed()) {
		return std::nullopt;
	}
	return synthetic_mark_row_of(text(c.concept_name));
}

RegistrationRow cte_concept_row(nb::handle name, nb::handle table) {
	return {RegistrationKind::Concept, nb::make_tuple(name, table, "id", "")};
}

RegistrationRow synthetic_mark_row_of(nb::handle name) {
	return {RegistrationKind::SyntheticMark, nb::make_tuple(name)};
}

RegistrationRow property_row(nb::handle owner, nb::handle member_name, nb::handle column, bool required) {
	return {RegistrationKind::Property, nb::make_tuple(owner, member_name, column, nb::bool_(required))};
}

RegistrationRow value_bridge_row(const std::string &concept_name, nb::handle member_name, const std::string &mapping) {
	return {RegistrationKind::Relationship, nb::make_tuple(text(concept_name), member_name, "", text(mapping))};
}

std::optional<RegistrationRow> link_row(const std::string &concept_name, nb::handle member_name, nb::handle member,
                                        nb::handle storage) {
	Property *p = as_property(member);
	Relationship *r = as_relationship(member);
	const std::optional<std::string> &target = p ? p->target_concept_name : r->target_concept_name;
	std::string mapping;
	if (ForeignKey *fk = as_foreign_key(storage)) {
		// A relationship keeps its key column on the target's table unless it says otherwise; a
		// link from a concept to itself reads the column on its own table either way.
		bool on_target = r && !r->fk_on_source && concept_name != target;
		mapping =
		    foreign_key_mapping_text(on_target ? Mapping::Kind::FKT : Mapping::Kind::FK, fk->column_name.value_or(""));
	} else if (JoinTable *bridge = as_join_table(storage)) {
		mapping = jt_mapping_string(*bridge, "JT", bridge_value_column(member, member_name));
	} else {
		// No storage was settled (a concept declared without synchronizing its tables): the
		// member's own column, when it names one, is where the key lives.
		std::optional<std::string> column = column_of(member);
		if (!column) {
			return std::nullopt;
		}
		mapping = foreign_key_mapping_text(Mapping::Kind::FK, *column);
	}
	return RegistrationRow{RegistrationKind::Relationship,
	                       nb::make_tuple(text(concept_name), member_name, text_or_none(target), text(mapping))};
}

void relationship_property_rows(nb::handle member_name, Relationship &r, RegistrationRows &out) {
	for (nb::object *words : {&r.properties, &r.algebraic_properties}) {
		if (!words->is_valid() || !nonempty(*words)) {
			continue;
		}
		for (nb::handle word : *words) {
			out.push_back({RegistrationKind::RelationshipProperty, nb::make_tuple(member_name, word)});
		}
	}
}

RegistrationRow foreign_key_row(const std::string &child_table, const std::string &child_column, nb::handle parent) {
	Concept &c = concept_of(parent, "the concept a foreign key refers to");
	return {RegistrationKind::ForeignKey,
	        nb::make_tuple(text(child_table), text(child_column), text(c.table()), get_pk_column(parent))};
}

RegistrationRow view_row(nb::handle name, nb::handle sql) {
	return {RegistrationKind::View, nb::make_tuple(name, sql)};
}

RegistrationRow constraint_row(nb::handle name, nb::handle sql) {
	return {RegistrationKind::Constraint, nb::make_tuple(name, sql)};
}

RegistrationRows member_rows(nb::handle model, const std::string &concept_name, nb::handle name, nb::handle member) {
	Property *p = as_property(member);
	Relationship *r = as_relationship(member);
	if (!p && !r) {
		raise_error(PyExc_TypeError, "a concept's member is a Property or a Relationship, got " + repr_text(member));
	}
	if (r) {
		std::optional<std::string> value_bridge = relationship_primitive_bridge_mapping(*r, text(concept_name));
		if (value_bridge && !value_bridge->empty()) {
			return {value_bridge_row(concept_name, name, *value_bridge)};
		}
	}
	if (!(p ? p->is_concept_to_concept : r->is_concept_to_concept)) {
		return {property_row(text(concept_name), name, text_or_none(column_of(member)), p && p->required)};
	}
	const std::optional<std::string> &target = p ? p->target_concept_name : r->target_concept_name;
	nb::object mapped = p ? p->mapped_to : r->mapped_to;
	// A link to a concept not declared yet has no storage: the target's declaration makes it, and
	// until then there is nothing to point at.
	if (mapped.is_none() && model_concept_named(model, target).is_none()) {
		return {};
	}
	nb::object storage = as_join_table(mapped) ? settled_bridge(model, concept_name, member, target) : mapped;
	RegistrationRows rows;
	if (std::optional<RegistrationRow> link = link_row(concept_name, name, member, storage)) {
		rows.push_back(std::move(*link));
	}
	if (r) {
		relationship_property_rows(name, *r, rows);
	}
	return rows;
}

// A concept backed by a query's CTE: registered directly, with no table, no DDL and no dirty
// schema, since it lives for one query. A failed registration is raised with the concept's name:
// the query that asked for it would otherwise fail later on a concept the engine never heard of.
void register_cte_concept(nb::handle model, nb::handle concept_obj, nb::handle properties) {
	// Callers hand in our concepts and members, or plain objects carrying the same names.
	Concept *c = as_concept(concept_obj);
	nb::object name = c ? nb::object(nb::str(c->concept_name.c_str())) : concept_obj.attr("_concept_name");
	guard_ordinary(
	    [&] {
		    nb::object con = model_con(model);
		    nb::object table = c ? text_or_none(c->table_name) : concept_obj.attr("table_name");
		    issue_row(con, cte_concept_row(name, table));
		    issue_row(con, synthetic_mark_row_of(name));
		    for (nb::handle item : properties.attr("items")()) {
			    Property *p = as_property(item[1]);
			    nb::object column = p ? text_or_none(p->column_name) : nb::object(item[1].attr("column_name"));
			    issue_row(con, property_row(name, item[0], column, false));
		    }
	    },
	    [&](nb::python_error &e) {
		    raise_from(e, PyExc_RuntimeError,
			           "the query-backed concept " + repr_text(name) +
			               " could not be registered with the engine: " + error_text(e));
	    });
}

} // namespace kelvo
