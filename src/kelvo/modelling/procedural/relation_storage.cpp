// Where a relation lives for procedure statements, and what a consequence writes. Both read the
// declarations and the model's concept table only: nothing runs, nothing changes.
#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/state/model_state.hpp"
#include "kelvo/language/expr/nodes.hpp"
#include "kelvo/language/expr/property_reference.hpp"
#include "kelvo/language/schema/concept.hpp"
#include "kelvo/language/schema/key_column.hpp"
#include "kelvo/language/schema/member_fields.hpp"
#include "kelvo/language/schema/property.hpp"
#include "kelvo/language/schema/relationship.hpp"
#include "kelvo/language/types/types.hpp"
#include "kelvo/modelling/procedural/procedural_dml.hpp"

namespace kelvo {

namespace {

// Links a storage kind to the word that stands for it in a record's "kind" entry. kind_name reads
// the pairs from kind to word, storage_from_record from word to kind, so the two directions cannot
// drift apart.
struct KindName {
	StorageKind kind;
	const char *name;
};
// A new kind needs a row here: without one kind_name gives an empty string for it and
// storage_from_record refuses its record as unknown. The words are also what Python callers see,
// so renaming one changes the record format.
constexpr KindName kKindNames[] = {
    {StorageKind::flag_column, "flag_column"},
    {StorageKind::scalar_column, "scalar_column"},
    {StorageKind::fk_column, "fk_column"},
    {StorageKind::join_table, "join_table"},
    {StorageKind::value_join_table, "value_join_table"},
    {StorageKind::weighted_join_table, "weighted_join_table"},
};

const char *kind_name(StorageKind k) {
	for (const KindName &each : kKindNames) {
		if (each.kind == k) {
			return each.name;
		}
	}
	return "";
}

// Passes the length explicitly, so a NUL byte inside the string does not cut it short.
nb::str text(const std::string &s) {
	return nb::str(s.data(), s.size());
}

// The entry of the model's concept table; KeyError for a name it does not hold.
nb::object concept_named(nb::handle model, const std::optional<std::string> &name) {
	nb::object concepts = state_attr(model, &Model::concepts, "_concepts");
	// A missing name is looked up under the key None instead of being refused here, so the table
	// itself decides how the lookup fails.
	return concepts[name ? nb::object(text(*name)) : nb::object(nb::none())];
}

// A native Concept answers directly; another object is asked for its table_name attribute, so both
// forms of concept can be resolved.
std::string table_of(nb::handle cpt) {
	if (Concept *c = as_concept(cpt)) {
		return c->table();
	}
	return text_of(cpt.attr("table_name"));
}

// A column of the concept's own table: "table" and "pk_col" from the concept.
RelationStorage on_concept_table(StorageKind kind, nb::handle cpt, std::string value_col) {
	RelationStorage s;
	s.kind = kind;
	s.table = table_of(cpt);
	s.pk_col = text_of(get_pk_column(cpt));
	s.value_col = std::move(value_col);
	return s;
}

// Copies the bridge's table and its two key columns. value_col is left for the caller, because
// only the weighted kind has one and its fallback name differs between relationships and
// properties.
RelationStorage bridge(StorageKind kind, const JoinTable &mapping) {
	RelationStorage s;
	s.kind = kind;
	s.table = mapping.table_name;
	s.src_col = mapping.source_key;
	s.tgt_col = mapping.target_key;
	return s;
}

// For a native Type the match is exact: "BOOLEAN" counts, while "BOOL" or "boolean" does not. A
// type that is None, or that carries no sql_type, counts as not boolean, and its flag column is
// then cleared to NULL instead of FALSE.
bool sql_type_is_boolean(nb::handle type) {
	if (type.is_none()) {
		return false;
	}
	if (Type *t = as_type(type)) {
		const std::string *sql = t->sql_type.text();
		return sql && *sql == "BOOLEAN";
	}
	nb::object sql = attr_opt(type, "sql_type");
	return sql.is_valid() && text_is(sql, "BOOLEAN");
}

// An empty column name is treated like an absent one: both fall back to the given name.
std::string column_or_name(const std::optional<std::string> &column, const std::string &name) {
	return column && !column->empty() ? *column : name;
}

// Tries the possible homes from the most specific to the least, and the order matters: weighted
// relations, value bridges and plain links can all be mapped to a JoinTable, so the mapping alone
// does not tell them apart. Raises when no case yields a table.
RelationStorage relationship_storage(nb::handle relation, Relationship &r, nb::handle model) {
	JoinTable *jt = as_join_table(r.mapped_to);
	// Two concepts plus a value type make a weighted relation. This is tested first because its
	// JoinTable would also satisfy the plain bridge case further down, which would drop the value
	// column.
	if (r.is_concept_to_concept && r.value_type) {
		if (!jt) {
			raise_error(PyExc_ValueError, "Weighted-binary relationship " + repr_text(r.name) +
			                                  " must be JoinTable-mapped for procedural DML -- weighted-binary "
			                                  "relations are always JoinTable-backed.");
		}
		RelationStorage s = bridge(StorageKind::weighted_join_table, *jt);
		s.value_col = column_or_name(r.value_column_name, "value");
		return s;
	}
	std::optional<std::string> value_bridge = relationship_primitive_bridge_mapping(
	    r, r.source_concept_name ? nb::object(text(*r.source_concept_name)) : nb::object(nb::none()));
	// Must come before the plain bridge test. The kind chosen here makes build_row_source store
	// the given value itself, where a plain bridge stores the identity of a target variable.
	if (value_bridge && !value_bridge->empty()) {
		if (!jt) {
			raise_error(PyExc_AttributeError,
			            "Relationship " + repr_text(r.name) +
			                " is stored in a value bridge but has no mapping (mapped_to is None)");
		}
		return bridge(StorageKind::value_join_table, *jt);
	}
	if (jt) {
		return bridge(StorageKind::join_table, *jt);
	}
	// Without a target concept the relation is a column on its source's table. A relationship
	// named visited with no column name of its own is stored in the column visited.
	if (!r.target_concept_name) {
		RelationStorage s = on_concept_table(StorageKind::flag_column, concept_named(model, r.source_concept_name),
		                                     column_or_name(r.column_name, r.name_or_empty()));
		// Decides what clearing writes later: FALSE for a boolean flag, NULL for another type.
		s.is_boolean = sql_type_is_boolean(r.target_type);
		return s;
	}
	if (ForeignKey *fk = as_foreign_key(r.mapped_to)) {
		// The key column may sit on either side. With fk_on_source false, the table and pk_col are
		// the target's and value_col holds the source's identity; fk_on_target records this so the
		// SQL builders swap the two source columns.
		nb::object holder = concept_named(model, r.fk_on_source ? r.source_concept_name : r.target_concept_name);
		RelationStorage s = on_concept_table(StorageKind::fk_column, holder, fk->column_name.value_or(""));
		s.fk_on_target = !r.fk_on_source;
		return s;
	}
	// A link without a mapping of its own: the bridge its declaration made for its source.
	nb::object own = relationship_bridge_for(r, r.source_concept_name ? nb::object(text(*r.source_concept_name))
	                                                                  : nb::object(nb::none()));
	if (JoinTable *made = as_join_table(own)) {
		return bridge(StorageKind::join_table, *made);
	}
	raise_error(PyExc_ValueError, "Relationship " + repr_text(relation.attr("name")) +
	                                  " has no table of its own yet (it was declared without synchronisation): "
	                                  "procedural DML writes only relations whose storage exists.");
}

// Follows the same idea as relationship_storage, but the weight is recognised by target_type, and
// a property without a JoinTable ends as a column on its source concept's table.
RelationStorage property_storage(Property &p, nb::handle model) {
	JoinTable *jt = as_join_table(p.mapped_to);
	if (p.is_concept_to_concept && !p.target_type.is_none()) {
		if (!jt) {
			raise_error(PyExc_ValueError,
			            "Weighted-binary property " + repr_text(text(p.name)) +
			                " must be JoinTable-mapped for procedural DML -- weighted-binary properties are always "
			                "JoinTable-backed.");
		}
		RelationStorage s = bridge(StorageKind::weighted_join_table, *jt);
		// The weight column falls back to the property's own name, not to the fixed "value" used
		// for relationships.
		s.value_col = column_or_name(p.column_name, p.name);
		return s;
	}
	// Comes after the weighted case, so the limit of two concepts and roles does not apply to a
	// weighted property.
	if (p.concepts_and_roles.size() > 2) {
		raise_error(PyExc_ValueError, "Ternary (edge-table) Property " + repr_text(text(p.name)) +
		                                  " is not yet supported by the procedural wendle DSL.");
	}
	if (p.is_concept_to_concept) {
		if (jt) {
			return bridge(StorageKind::join_table, *jt);
		}
		ForeignKey *fk = as_foreign_key(p.mapped_to);
		// A ForeignKey mapping names the column; without one the property's own column name is
		// used, then its name. The column is placed on the source's table, so fk_on_target is not
		// set.
		std::string column = fk ? fk->column_name.value_or("") : column_or_name(p.column_name, p.name);
		return on_concept_table(StorageKind::fk_column, concept_named(model, p.source_concept_name), column);
	}
	return on_concept_table(StorageKind::scalar_column, concept_named(model, p.source_concept_name),
	                        column_or_name(p.column_name, p.name));
}

std::string class_name(nb::handle h) {
	return text_of(nb::handle(h.type()).attr("__name__"));
}

// Converting to nb::object performs the lookup here, so a missing key raises from this call and
// not later, when the value is used.
nb::object field(nb::handle phys, const char *key) {
	return phys[key];
}

} // namespace

// Chooses the resolver by the relation's native type; an object that is neither a Relationship nor
// a Property raises ValueError naming its class.
RelationStorage resolve_relation_storage(nb::handle relation, nb::handle model) {
	if (Relationship *r = as_relationship(relation)) {
		return relationship_storage(relation, *r, model);
	}
	if (Property *p = as_property(relation)) {
		return property_storage(*p, model);
	}
	raise_error(PyExc_ValueError, "Unsupported relation type for procedural DML: " + class_name(relation));
}

// Writes the entries that belong to the storage's kind, so a reader must look at "kind" before
// asking for a column. storage_from_record turns the dict back into the struct and has to be kept
// in step with it.
nb::dict storage_record(const RelationStorage &s) {
	nb::dict d;
	d["kind"] = kind_name(s.kind);
	d["table"] = text(s.table);
	switch (s.kind) {
	case StorageKind::flag_column:
	case StorageKind::scalar_column:
	case StorageKind::fk_column:
		d["pk_col"] = text(s.pk_col);
		d["value_col"] = text(s.value_col);
		if (s.kind == StorageKind::flag_column) {
			d["is_boolean"] = s.is_boolean;
		}
		// Written only when true; storage_from_record takes a missing entry as false.
		if (s.fk_on_target) {
			d["fk_on_target"] = true;
		}
		break;
	case StorageKind::join_table:
	case StorageKind::value_join_table:
	case StorageKind::weighted_join_table:
		d["src_col"] = text(s.src_col);
		d["tgt_col"] = text(s.tgt_col);
		if (s.kind == StorageKind::weighted_join_table) {
			d["value_col"] = text(s.value_col);
		}
		break;
	}
	return d;
}

// Rebuilds the struct from a record handed in from Python. Entries required by the kind raise when
// missing, while the two boolean entries may be absent.
RelationStorage storage_from_record(nb::handle phys) {
	RelationStorage s;
	std::string kind = text_of(field(phys, "kind"));
	bool known = false;
	for (const KindName &each : kKindNames) {
		if (kind == each.name) {
			s.kind = each.kind;
			known = true;
		}
	}
	if (!known) {
		raise_error(PyExc_ValueError, "unknown physical record kind " + repr_text(field(phys, "kind")));
	}
	s.table = text_of(field(phys, "table"));
	if (s.column_kind()) {
		s.pk_col = text_of(field(phys, "pk_col"));
		s.value_col = text_of(field(phys, "value_col"));
		// Read through get because the record may lack the entry. The kind is tested too, so a
		// stray is_boolean on a scalar or key column has no effect.
		nb::object flag = phys.attr("get")("is_boolean");
		s.is_boolean = s.kind == StorageKind::flag_column && !flag.is_none() && truthy(flag);
		nb::object on_target = phys.attr("get")("fk_on_target");
		s.fk_on_target = s.kind == StorageKind::fk_column && !on_target.is_none() && truthy(on_target);
	} else {
		s.src_col = text_of(field(phys, "src_col"));
		s.tgt_col = text_of(field(phys, "tgt_col"));
		if (s.kind == StorageKind::weighted_join_table) {
			s.value_col = text_of(field(phys, "value_col"));
		}
	}
	return s;
}

// Brings both call forms to one shape: relation, source and value. For a weighted relation the
// value is a (target, weight) tuple, which weighted_pair takes apart later; otherwise it is the
// value or target variable as written.
Consequence extract_consequence(nb::handle cons) {
	ExprKind k = kind_of(cons);
	if (k == ExprKind::PropertyReferenceCall) {
		auto &call = nb::cast<PropertyReferenceCall &>(cons);
		if (!is_property_reference(call.prop_ref)) {
			raise_error(PyExc_ValueError,
			            "Bare (concept-less) Property calls must be declared inside a `with model.procedure(...) as "
			            "p:` block, which auto-anchors them to a hidden singleton concept.");
		}
		// The reference may be native or a Python object with the same two attributes, so both
		// ways of reading it are kept.
		PropertyReference *ref = as_property_reference(call.prop_ref);
		nb::object prop = ref ? ref->prop_obj : nb::object(call.prop_ref.attr("prop_obj"));
		nb::object source = ref ? ref->concept_ref : nb::object(call.prop_ref.attr("concept_ref"));
		// A two-element target is rebuilt as a pair only for a property that links concepts and
		// has a value type. Other targets pass through unchanged, so a badly shaped weighted one
		// is refused later by weighted_pair.
		if (nb::isinstance<nb::tuple>(call.target) && nb::len(call.target) == 2 && member_links_concepts(prop) &&
		    !member_target_type(prop).is_none()) {
			return {prop, source, nb::make_tuple(call.target[0], call.target[1])};
		}
		return {prop, source, call.target};
	}
	if (k == ExprKind::RelationshipCall) {
		auto &call = nb::cast<RelationshipCall &>(cons);
		size_t n = nb::len(call.args);
		// For a weighted relation, (a, b, 5) becomes source a and value (b, 5).
		if (n == 3 && member_links_concepts(call.rel) && member_value_type(call.rel)) {
			return {call.rel, call.args[0], nb::make_tuple(call.args[1], call.args[2])};
		}
		// Covers flags, scalars and plain links: Frontier(node, True) gives source node and value
		// True. A weighted relation called with two arguments also passes here and is refused by
		// weighted_pair unless its second argument is a pair.
		if (n == 2) {
			return {call.rel, call.args[0], call.args[1]};
		}
		nb::object name = attr_opt(call.rel, "name");
		raise_error(PyExc_ValueError,
		            "Unsupported arity " + std::to_string(n) + " for relationship consequence " +
		                repr_text(name.is_valid() ? name : call.rel) +
		                " in the procedural DML layer -- flag/scalar relations need an explicit value (e.g. "
		                "`Frontier(node, True)`); a weighted-binary relation needs (source, target, value); "
		                "higher-arity edge-properties are not yet supported.");
	}
	raise_error(PyExc_ValueError, "Unsupported consequence type for procedural DML: " + class_name(cons));
}

} // namespace kelvo
