// get_alias, is_aggregate_or_window_shaped and bind_definition of kelvo_duckdb.compiler.utils.
#include "kelvo/compile/trees/tree_helpers.hpp"

#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/recursion.hpp"
#include "kelvo/compile/trees/readers.hpp"
#include "kelvo/language/data/wrappers.hpp"
#include "kelvo/language/expr/aggregate_expression.hpp"
#include "kelvo/language/expr/concept_reference.hpp"
#include "kelvo/language/expr/nodes.hpp"
#include "kelvo/language/expr/property_reference.hpp"
#include "kelvo/language/schema/concept.hpp"
#include "kelvo/language/schema/relationship.hpp"
#include "kelvo/language/types/types.hpp"

namespace kelvo {

namespace {

// A member reference answers `table_name` from its declaration: a bridge's table, the
// declaration's own `table_name`, else that of the concept it is on; invalid when none does.
nb::object member_table_name(const PropertyReference &ref) {
	if (Relationship *r = as_relationship(ref.prop_obj)) {
		if (JoinTable *j = as_join_table(r->mapped_to)) {
			return nb::str(j->table_name.c_str(), j->table_name.size());
		}
	}
	if (nb::object table = attr_opt(ref.prop_obj, "table_name"); table.is_valid()) {
		return table;
	}
	if (nb::object owner = attr_opt(ref.prop_obj, "concept"); owner.is_valid()) {
		if (Concept *c = as_concept(owner)) {
			// A concept without a table name gives None, which is a valid object, so get_alias
			// returns None here and does not fall back to the text form.
			return c->table_name ? nb::object(nb::str(c->table_name->c_str())) : nb::none();
		}
		return attr_opt(owner, "table_name");
	}
	return {};
}

// The concept an object stands for: a reference's concept, else the object.
nb::object concept_behind(nb::handle obj) {
	if (ConceptReference *r = as_concept_reference(obj)) {
		return r->cpt;
	}
	// Nodes leave before the attribute lookup below, which on a node could run a member lookup for
	// `concept`.
	if (as_expression(obj)) {
		return nb::borrow(obj);
	}
	nb::object own = attr_opt(obj, "concept");
	return own.is_valid() ? own : nb::borrow(obj);
}

} // namespace

bool empty_function_name(nb::handle func) {
	return func.is_none() || (PyUnicode_Check(func.ptr()) && PyUnicode_GET_LENGTH(func.ptr()) == 0);
}

nb::object get_alias(nb::handle var) {
	if (ConceptReference *r = as_concept_reference(var)) {
		return r->alias;
	}
	ExprKind kind = kind_of(var);
	// The class name must match as well as the kind, so an instance of a differently named
	// subclass goes on to the tests below.
	if (kind == ExprKind::PrimitiveReference && class_named(var, "PrimitiveReference")) {
		return nb::cast<PrimitiveReference &>(var).var_name;
	}
	if (nb::isinstance<DataFrameWrapper>(var) && class_named(var, "DataFrameWrapper")) {
		return nb::cast<DataFrameWrapper &>(var).wrapper_name;
	}
	if (Concept *c = as_concept(var)) {
		return c->table_name ? nb::object(nb::str(c->table_name->c_str(), c->table_name->size())) : nb::none();
	}
	if (PropertyReference *ref = as_property_reference(var)) {
		nb::object table = member_table_name(*ref);
		return table.is_valid() ? table : str_of(var);
	}
	if (!as_expression(var)) {
		// Not a node: a table-like object or a stand-in, whose attributes run no member lookup.
		if (nb::object table = attr_opt(var, "table_name"); table.is_valid()) {
			return table;
		}
	}
	return str_of(var);
}

bool is_aggregate_or_window_shaped(nb::handle node) {
	switch (kind_of(node)) {
	case ExprKind::Aggregate: {
		auto &a = nb::cast<AggregateExpression &>(node);
		// A carrier is judged by its argument: one carrying a Rank gives true, one carrying a
		// literal gives false. Carriers can nest, hence the recursion guard.
		if (empty_function_name(a.func)) {
			WalkGuard guard(" while testing the shape of a case arm");
			return is_aggregate_or_window_shaped(a.arg);
		}
		return true;
	}
	case ExprKind::Rank:
	case ExprKind::Top:
	case ExprKind::Cumsum:
	case ExprKind::Cumulative:
	case ExprKind::WindowAgg:
	case ExprKind::LagLead:
	case ExprKind::ValueWindow:
		return true;
	default:
		return false;
	}
}

// Works from the leaves up. With the definition C.a + C.b and a reference c1 to C, the Expression
// branch binds each side and joins them in a new node, c1.a + c1.b. A kind without a branch here
// comes back as the same object, so the result may share parts with the source.
nb::object bind_definition(nb::handle expr, nb::handle concept_ref) {
	WalkGuard guard(" while binding a computed member's definition");
	if (PropertyReference *ref = as_property_reference(expr)) {
		nb::object own = ref->concept_ref;
		// The inner reference goes first: in a chain such as C.owner.name the match may lie at the
		// root. A different object coming back means the inner part was rebuilt, so this link is
		// rebuilt around it.
		nb::object bound = bind_definition(own, concept_ref);
		if (!bound.is(own)) {
			return new_property_reference(bound, ref->name, ref->prop_obj);
		}
		// Concepts are compared by identity and aliases play no part, so a bare concept and a
		// reference over it both match.
		if (concept_behind(own).is(concept_behind(concept_ref))) {
			return new_property_reference(concept_ref, ref->name, ref->prop_obj);
		}
		return nb::borrow(expr);
	}
	ExprKind kind = kind_of(expr);
	if (kind == ExprKind::Expression || kind == ExprKind::Exists) {
		auto &e = nb::cast<Expression &>(expr);
		// This branch makes a new node even when neither side changed, so its result has an
		// address of its own that lasts only while someone holds it.
		nb::object left = bind_definition(e.left, concept_ref);
		nb::object right = bind_definition(e.right, concept_ref);
		return make_node(new Expression(std::move(left), e.op, std::move(right)));
	}
	return nb::borrow(expr);
}

} // namespace kelvo
