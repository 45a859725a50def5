// The nodes of members: member references (kind 1 or 7, or a computed member's definition),
// member calls and relationship calls (links, valued links, indexed values, the equalities that
// value calls and flags stand for) and the solved-value read of a decision variable.
#include "kelvo/compile/compiler/node_lowering.hpp"
#include "kelvo/compile/trees/tree_helpers.hpp"

#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/state/model_state.hpp"
#include "kelvo/compile/graph/graph_algorithm.hpp"
#include "kelvo/language/expr/concept_reference.hpp"
#include "kelvo/language/expr/nodes.hpp"
#include "kelvo/language/expr/property_reference.hpp"
#include "kelvo/language/expr/values_expression.hpp"
#include "kelvo/language/schema/concept.hpp"
#include "kelvo/language/schema/member_fields.hpp"
#include "kelvo/language/schema/property.hpp"
#include "kelvo/language/schema/relationship.hpp"
#include "kelvo/language/types/types.hpp"

#include <string>

namespace kelvo {

namespace {

// What the rules read of a member declaration; stand-ins answer by attribute.
struct Member {
	nb::object name;         // None when it has none
	nb::object model;        // None when it has none
	nb::object source;       // source_concept_name, None when it has none
	nb::object definition;   // None unless computed
	nb::object mapped_to;    // None when not mapped
	nb::object target_type;  // a Property's target_type, or a Relationship's
	nb::object value_type;   // a Relationship's value_type, else None
	bool concept_to_concept; // absent counts as false, except where a rule says otherwise
	bool has_flag;           // whether the declaration carries is_concept_to_concept at all
	size_t concept_roles;    // the concept roles of its reading; 0 when unknown
	size_t index_roles;      // extra_primitive_roles
};

Member member_of(nb::handle decl) {
	if (Property *p = as_property(decl)) {
		return {nb::str(p->name.c_str(), p->name.size()),
		        p->model,
		        text_or_none(p->source_concept_name),
		        p->definition,
		        p->mapped_to,
		        p->target_type,
		        nb::none(),
		        p->is_concept_to_concept,
		        true,
		        p->concepts_and_roles.size(),
		        p->extra_primitive_roles.size()};
	}
	if (Relationship *r = as_relationship(decl)) {
		return {r->name,
		        r->model,
		        text_or_none(r->source_concept_name),
		        nb::none(),
		        r->mapped_to,
		        r->target_type,
		        text_or_none(r->value_type),
		        r->is_concept_to_concept,
		        true,
		        r->concepts_and_roles.size(),
		        r->extra_primitive_roles.size()};
	}
	Member m{};
	if (decl.is_none()) {
		m.name = m.model = m.source = m.definition = m.mapped_to = m.target_type = m.value_type = nb::none();
		return m;
	}
	m.name = attr_or(decl, "name", nb::none());
	m.model = attr_or(decl, "model", nb::none());
	m.source = attr_or(decl, "source_concept_name", nb::none());
	m.definition = attr_or(decl, "definition", nb::none());
	m.mapped_to = attr_or(decl, "mapped_to", nb::none());
	m.target_type = attr_or(decl, "target_type", nb::none());
	m.value_type = attr_or(decl, "value_type", nb::none());
	nb::object flag = attr_opt(decl, "is_concept_to_concept");
	m.has_flag = flag.is_valid();
	m.concept_to_concept = m.has_flag && truthy(flag);
	nb::object roles = attr_or(decl, "concepts_and_roles", nb::none());
	m.concept_roles = roles.is_none() ? 0 : nb::len(roles);
	nb::object index = attr_or(decl, "extra_primitive_roles", nb::none());
	m.index_roles = index.is_none() ? 0 : nb::len(index);
	return m;
}

struct Reference {
	nb::object concept_ref, name, prop_obj;
};

Reference reference_of(nb::handle ref) {
	if (PropertyReference *r = as_property_reference(ref)) {
		return {r->concept_ref, r->name, r->prop_obj};
	}
	return {ref.attr("concept_ref"), ref.attr("name"), ref.attr("prop_obj")};
}

nt::Node target_leaf(nb::handle variable) {
	return value_leaf(variable_alias(variable));
}

// The alias of a relationship property read through a bridge: "jt_" source U+0001 relationship
// U+0001 target, for the engine to find the bridge row of the navigation.
std::string bridge_alias(nb::handle ref, const Reference &r, const Member &m, std::string alias) {
	if (m.model.is_none() || m.source.is_none()) {
		return alias;
	}
	std::string source = field_text(m.source);
	nb::object concepts = model_concepts(m.model);
	if (source.empty() || (!concepts.is_none() && contains(concepts, m.source))) {
		return alias;
	}
	nb::object path = dict_field_or_none(ref, "relationship_path");
	if (path.is_none()) {
		path = dict_field_or_none(r.concept_ref, "relationship_path");
	}
	if (path.is_none()) {
		return alias;
	}
	PropertyReference *via = as_property_reference(path);
	nb::object decl = via ? via->prop_obj : attr_or(path, "prop_obj", nb::none());
	if (decl.is_none() || !as_join_table(member_of(decl).mapped_to)) {
		return alias;
	}
	nb::object from = via ? via->concept_ref : nb::object(path.attr("concept_ref"));
	return "jt_" + variable_alias(from) + '\x01' + field_text(member_of(decl).name) + '\x01' + alias;
}

nt::Node equality(Lowering &cx, nb::handle left, nb::handle right) {
	nb::object eq = new_expression(left, "=", right);
	return lower_operation(cx, eq);
}

[[noreturn]] void refuse_extra_arguments(const Member &m, const std::string &shape, size_t reads, size_t given) {
	raise_error(PyExc_ValueError, "vesk: the relationship '" + field_text(m.name) + "' is " + shape +
	                                  ", so a call of it reads " + std::to_string(reads) + " argument" +
	                                  (reads == 1 ? "" : "s") + "; this one gives " + std::to_string(given) +
	                                  ", and the rest would be dropped without a word");
}

[[noreturn]] void refuse_missing_arguments(const Member &m, size_t given) {
	raise_error(PyExc_IndexError, "vesk: the call of the relationship '" + field_text(m.name) + "' gives " +
	                                  std::to_string(given) + " argument" + (given == 1 ? "" : "s") +
	                                  ", fewer than its shape reads");
}

} // namespace

bool is_computed_member_reference(nb::handle ref) {
	return as_property_reference(ref) && !member_of(reference_of(ref).prop_obj).definition.is_none();
}

std::optional<nt::Node> lower_member_reference(Lowering &cx, nb::handle ref) {
	Reference r = reference_of(ref);
	Member m = member_of(r.prop_obj);
	if (!m.definition.is_none()) {
		return lower(cx, bind_definition(m.definition, r.concept_ref));
	}
	std::string alias = bridge_alias(ref, r, m, variable_alias(r.concept_ref));
	std::string name = field_text(r.name);
	std::string own = m.name.is_none() ? std::string() : field_text(m.name);
	if (!own.empty() && own != name) {
		std::vector<nt::Node> column;
		column.push_back(leaf(nt::Kind::COLUMN, escaped(own), escaped(alias)));
		return nt::attached(nt::Kind::ALIAS, escaped(name), "", std::move(column));
	}
	return leaf(nt::Kind::COLUMN, escaped(name), escaped(alias));
}

std::optional<nt::Node> lower_property_call(Lowering &cx, nb::handle node) {
	auto &call = nb::cast<PropertyReferenceCall &>(node);
	Reference r = reference_of(call.prop_ref);
	Member m = member_of(r.prop_obj);
	nb::handle target = call.target;
	// A valued link: (target variable, value, index values...) on a link that carries a value.
	if (as_property_reference(call.prop_ref) && PyTuple_Check(target.ptr()) && PyTuple_GET_SIZE(target.ptr()) >= 2 &&
	    m.concept_to_concept && !m.target_type.is_none()) {
		std::vector<nb::object> parts = items_of(target);
		std::vector<nt::Node> children;
		children.push_back(target_leaf(parts[0]));
		for (size_t i = 1; i < parts.size(); ++i) {
			lower_into(cx, parts[i], children);
		}
		return nt::branch(nt::Kind::NARY_CALL, escaped(field_text(r.name)), escaped(variable_alias(r.concept_ref)),
		                  std::move(children));
	}
	if (m.concept_to_concept) {
		std::vector<nt::Node> children;
		children.push_back(target_leaf(target));
		return nt::branch(nt::Kind::RELATIONSHIP_CALL, escaped(field_text(r.name)),
		                  escaped(variable_alias(r.concept_ref)), std::move(children));
	}
	if (target.is_none()) {
		std::vector<nt::Node> children;
		lower_into(cx, call.prop_ref, children);
		children.push_back(nt::Node(nt::Kind::CONSTANT, "", nt::token("null")));
		return nt::branch(nt::Kind::OPERATION, escaped("="), "", std::move(children));
	}
	return equality(cx, call.prop_ref, target);
}

std::optional<nt::Node> lower_relationship_call(Lowering &cx, nb::handle node) {
	auto &call = nb::cast<RelationshipCall &>(node);
	std::vector<nb::object> args = items_of(call.args);
	if (!as_graph_algorithm(call.rel)) {
		Member m = member_of(call.rel);
		std::string name = field_text(m.name);
		if (args.size() >= 3 && m.concept_to_concept && !m.value_type.is_none()) {
			// A valued link: source, target, index values..., value.
			std::vector<nt::Node> children;
			children.push_back(target_leaf(args[1]));
			lower_into(cx, args.back(), children);
			for (size_t i = 2; i + 1 < args.size(); ++i) {
				lower_into(cx, args[i], children);
			}
			return nt::branch(nt::Kind::NARY_CALL, escaped(name), escaped(variable_alias(args[0])),
			                  std::move(children));
		}
		if (m.concept_to_concept || !m.has_flag) {
			// A link names every participant after the source, in call order, the last as target.
			size_t roles = m.concept_roles > 2 ? m.concept_roles : 2;
			if (args.size() > roles) {
				refuse_extra_arguments(m, "a link between " + std::to_string(roles) + " concepts", roles, args.size());
			}
			if (args.size() < 2) {
				refuse_missing_arguments(m, args.size());
			}
			std::vector<nt::Node> children;
			for (size_t i = 1; i < args.size(); ++i) {
				children.push_back(target_leaf(args[i]));
			}
			if (call.is_optional) {
				children.push_back(nt::Node(nt::Kind::CONSTANT, nt::token("optional"), nt::token("true")));
			}
			return nt::branch(nt::Kind::RELATIONSHIP_CALL, escaped(name), escaped(variable_alias(args[0])),
			                  std::move(children));
		}
		size_t n = m.index_roles;
		if (n > 0 && args.size() == n + 2) {
			std::vector<nt::Node> index;
			for (size_t i = 1; i <= n; ++i) {
				lower_into(cx, args[i], index);
			}
			std::vector<nt::Node> children;
			children.push_back(
			    nt::attached(nt::Kind::COLUMN, escaped(name), escaped(variable_alias(args[0])), std::move(index)));
			lower_into(cx, args.back(), children);
			return nt::branch(nt::Kind::OPERATION, escaped("="), "", std::move(children));
		}
		if (args.size() > 2) {
			refuse_extra_arguments(m,
			                       n > 0 ? "a value indexed by " + std::to_string(n) + " role" + (n == 1 ? "" : "s") +
			                                   " (source, index values, value)"
			                             : "a value member (source and value)",
			                       n > 0 ? n + 2 : 2, args.size());
		}
		if (args.empty()) {
			refuse_missing_arguments(m, 0);
		}
		nb::object target = args.size() == 1 ? nb::object(nb::bool_(true)) : args[1];
		nb::object member = new_property_reference(args[0], m.name, call.rel);
		return equality(cx, member, target);
	}
	return graph_algorithm_node(cx, node);
}

namespace {

// A variable as it stands: a concept, or a plain reference over one (not optional, not reached
// through a member, not a look-up); its concept.
Concept *plain_variable(nb::handle v) {
	if (kind_of(v) == ExprKind::Concept) {
		return as_concept(v);
	}
	ConceptReference *r = kind_of(v) == ExprKind::ConceptReference && class_named(v, "ConceptReference")
	                          ? as_concept_reference(v)
	                          : nullptr;
	if (!r || r->is_optional || !dict_field_or_none(v, "relationship_path").is_none() ||
	    !dict_field_or_none(v, "lookup_fields").is_none()) {
		return nullptr;
	}
	return as_concept(r->cpt);
}

// The subject of a link: a plain variable, or the entity a navigation reaches (`x.a` in
// `x.a.b == y`), which the query declares as a variable of its own.
Concept *link_subject(nb::handle v) {
	if (Concept *c = plain_variable(v)) {
		return c;
	}
	ConceptReference *r = kind_of(v) == ExprKind::ConceptReference && class_named(v, "ConceptReference")
	                          ? as_concept_reference(v)
	                          : nullptr;
	if (!r || r->is_optional || !dict_field_or_none(v, "lookup_fields").is_none()) {
		return nullptr;
	}
	return as_concept(r->cpt);
}

// The variable whose one identity member `v` reads plainly: `y.id` names `y` as well as `y` itself
// does where a link's target is compared. Null for any other reading.
nb::handle identity_read_variable(nb::handle v) {
	PropertyReference *ref = kind_of(v) == ExprKind::PropertyReference && class_named(v, "PropertyReference")
	                             ? as_property_reference(v)
	                             : nullptr;
	Concept *c = ref ? plain_variable(ref->concept_ref) : nullptr;
	if (!c || !dict_field_or_none(v, "relationship_path").is_none() ||
	    !dict_field_or_none(v, "active_target").is_none()) {
		return nb::handle();
	}
	nb::handle cpt = kind_of(ref->concept_ref) == ExprKind::Concept
	                     ? nb::handle(ref->concept_ref)
	                     : nb::handle(as_concept_reference(ref->concept_ref)->cpt);
	nb::dict scheme = identity_scheme(cpt);
	if (nb::len(scheme) != 1) {
		return nb::handle();
	}
	auto [key, type] = *scheme.begin();
	return as_type(type) && field_text(ref->name) == text_of(key) ? nb::handle(ref->concept_ref) : nb::handle();
}

} // namespace

std::optional<nt::Node> lower_link_equality(nb::handle node) {
	if (kind_of(node) != ExprKind::Expression || !class_named(node, "Expression")) {
		return std::nullopt;
	}
	auto &e = nb::cast<Expression &>(node);
	if (!text_is(e.op, "==") && !text_is(e.op, "=")) {
		return std::nullopt;
	}
	for (int side = 0; side < 2; ++side) {
		nb::handle member = side == 0 ? e.left : e.right, other = side == 0 ? e.right : e.left;
		PropertyReference *ref =
		    kind_of(member) == ExprKind::PropertyReference && class_named(member, "PropertyReference")
		        ? as_property_reference(member)
		        : nullptr;
		Relationship *rel = ref ? as_relationship(ref->prop_obj) : nullptr;
		Concept *subject = ref ? link_subject(ref->concept_ref) : nullptr;
		if (nb::handle named = rel ? identity_read_variable(other) : nb::handle()) {
			// The target's identity compared with a variable's of the target's concept is the link too.
			if (plain_variable(named)->concept_name != rel->target_concept_name) {
				continue;
			}
			other = named;
		}
		if (!rel || !subject || !plain_variable(other) || !rel->is_concept_to_concept || rel->is_union_typed ||
		    rel->concepts_and_roles.size() != 2 || !rel->extra_primitive_roles.empty() ||
		    !dict_field_or_none(member, "relationship_path")
		         .is(dict_field_or_none(ref->concept_ref, "relationship_path")) ||
		    !dict_field_or_none(member, "active_target").is_none() || field_text(ref->name) != rel->name_or_empty()) {
			continue;
		}
		// A bridge the library made holds each pair once, and a key column on the target's table one
		// source per row: joined, either gives the rows the test keeps. A table of the user's may
		// hold a pair twice; a key column on the source's own table is an equality already.
		nb::object storage = member_mapping(ref->prop_obj, subject->concept_name);
		bool fk_here =
		    as_foreign_key(storage) && (rel->fk_on_source || rel->target_concept_name == subject->concept_name);
		bool own_bridge = as_join_table(storage) && !rel->custom_mapping;
		if (!own_bridge && !(as_foreign_key(storage) && !fk_here)) {
			continue;
		}
		std::vector<nt::Node> children;
		children.push_back(target_leaf(other));
		return nt::branch(nt::Kind::RELATIONSHIP_CALL, escaped(rel->name_or_empty()),
		                  escaped(variable_alias(ref->concept_ref)), std::move(children));
	}
	return std::nullopt;
}

nt::Node lower_values_read(Lowering &cx, nb::handle node) {
	auto &read = nb::cast<ProblemVariableValuesExpression &>(node);
	std::vector<nt::Node> children;
	lower_into(cx, read.left, children);
	lower_into(cx, read.right, children);
	lower_into(cx, read.sol_index, children);
	return nt::branch(nt::Kind::OPERATION, escaped(field_text(read.op)), "", std::move(children));
}

} // namespace kelvo
