// The nodes of operators (kind 2, and 3 and 4 for `&` and `|`), negations, presence tests and
// aliases, and the presence rewrite of a filter. Where a rule needs another tree it builds new
// nodes for the one serialisation; the caller's nodes are never changed.
#include "kelvo/compile/compiler/node_lowering.hpp"

#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/recursion.hpp"
#include "kelvo/language/expr/nodes.hpp"
#include "kelvo/language/expr/property_reference.hpp"
#include "kelvo/language/schema/property.hpp"
#include "kelvo/language/schema/relationship.hpp"
#include "kelvo/language/types/types.hpp"

namespace kelvo {

namespace {

bool op_is(nb::handle op, const char *text) {
	return text_is(op, text);
}

// Builds a new presence node that refers to `node`, so the caller's tree keeps its shape;
// `negation_of` works the same way.
nb::object presence_of(nb::handle node) {
	return make_node(new PresenceExpression(nb::borrow(node)));
}

nb::object negation_of(nb::handle node, nb::handle strict_sql) {
	return make_node(new NegatedExpression(nb::borrow(node), nb::borrow(strict_sql)));
}

// The typed field is read where the declaration is a Property or Relationship; anything else is
// asked by attribute, and None means no target type is known.
nb::object target_type_of(nb::handle decl) {
	if (Property *p = as_property(decl)) {
		return p->target_type;
	}
	if (Relationship *r = as_relationship(decl)) {
		return r->target_type;
	}
	return attr_or(decl, "target_type", nb::none());
}

// The Boolean type, or a type text that reads "boolean" in any case.
bool is_boolean_type(nb::handle type) {
	if (PyUnicode_Check(type.ptr())) {
		return text_is(type.attr("lower")(), "boolean");
	}
	// A type object's name must match "Boolean" exactly, unlike a type given as text, which is
	// lowercased first.
	if (Type *t = as_type(type)) {
		const std::string *name = t->name.text();
		return name && *name == "Boolean";
	}
	nb::object name = attr_or(type, "name", nb::none());
	return text_is(name, "Boolean");
}

bool links_concepts(nb::handle decl) {
	if (Property *p = as_property(decl)) {
		return p->is_concept_to_concept;
	}
	if (Relationship *r = as_relationship(decl)) {
		return r->is_concept_to_concept;
	}
	// A declaration without the flag counts as not linking concepts, so `lower_negation` treats a
	// call on it as a value comparison.
	nb::object flag = attr_or(decl, "is_concept_to_concept", nb::bool_(false));
	return truthy(flag);
}

} // namespace

nt::Node lower_operation(Lowering &cx, nb::handle node) {
	auto &e = nb::cast<Expression &>(node);
	nt::Kind kind = op_is(e.op, "&")   ? nt::Kind::CONJUNCTION
	                : op_is(e.op, "|") ? nt::Kind::DISJUNCTION
	                                   : nt::Kind::OPERATION;
	std::vector<nt::Node> children;
	if (kind == nt::Kind::OPERATION) {
		lower_into(cx, e.left, children);
		lower_into(cx, e.right, children);
		return nt::branch(kind, escaped(field_text(e.op)), "", std::move(children));
	}
	// A chain of one of the two (a & b & c, built left to right) is one node of all its operands,
	// read without recursion: however long the chain, the text nests no deeper.
	const char *op = kind == nt::Kind::CONJUNCTION ? "&" : "|";
	// Only a node classed as Expression with the very same operator is opened up. An Exists, or
	// the `|` inside `a & (b | c)`, stays one operand and is lowered whole.
	auto same = [&](nb::handle n) {
		return kind_of(n) == ExprKind::Expression && class_named(n, "Expression") &&
		       op_is(nb::cast<Expression &>(n).op, op);
	};
	// The right side is pushed before the left, so operands come out in written order: for `(a &
	// b) & c` the stack holds c and `a & b`, then c, b, a, and the children are a, b, c.
	std::vector<nb::handle> pending{e.right, e.left};
	while (!pending.empty()) {
		nb::handle n = pending.back();
		pending.pop_back();
		if (same(n)) {
			auto &inner = nb::cast<Expression &>(n);
			pending.push_back(inner.right);
			pending.push_back(inner.left);
		} else {
			lower_into(cx, n, children);
		}
	}
	return nt::branch(kind, escaped(field_text(e.op)), "", std::move(children));
}

nt::Node lower_negation(Lowering &cx, nb::handle node) {
	auto &n = nb::cast<NegatedExpression &>(node);
	nb::object operand = n.expr;
	// A negated call on a value property is recast as `ref = target`, so that the equality rule
	// below also keeps the rows where the property is missing. A call that links concepts keeps
	// its own form.
	if (kind_of(operand) == ExprKind::PropertyReferenceCall) {
		auto &call = nb::cast<PropertyReferenceCall &>(operand);
		PropertyReference *ref = as_property_reference(call.prop_ref);
		nb::object decl = ref ? ref->prop_obj : nb::object(call.prop_ref.attr("prop_obj"));
		if (!links_concepts(decl)) {
			operand = new_expression(call.prop_ref, "=", call.target);
		}
	}
	ExprKind kind = kind_of(operand);
	// With `strict_sql` set this rewrite is skipped and the equality is written under a plain NOT.
	if (!truthy(n.strict_sql) && (kind == ExprKind::Expression || kind == ExprKind::Exists)) {
		auto &eq = nb::cast<Expression &>(operand);
		if (op_is(eq.op, "=") || op_is(eq.op, "==")) {
			// NOT (a = b) keeps the rows whose a is missing: a != b, or a has no value.
			nb::object unequal = new_expression(eq.left, "!=", eq.right);
			nb::object missing = negation_of(presence_of(eq.left), nb::bool_(false));
			return lower_operation(cx, new_expression(unequal, "|", missing));
		}
	}
	if (kind == ExprKind::PropertyReference) {
		nb::object present = apply_presence_semantics(operand);
		// `apply_presence_semantics` hands back the same object for a Boolean property, which then
		// gets a plain NOT. Otherwise the operand is now a presence test, so the nested call
		// cannot come back here.
		if (!present.is(operand)) {
			return lower_negation(cx, negation_of(present, n.strict_sql));
		}
	}
	std::vector<nt::Node> children;
	// Lowers the original `n.expr`, not `operand`, which may hold the recast call.
	lower_into(cx, n.expr, children);
	return nt::branch(nt::Kind::FUNCTION_CALL, nt::token("NOT"), "", std::move(children));
}

nt::Node lower_presence(Lowering &cx, nb::handle node) {
	std::vector<nt::Node> children;
	lower_into(cx, nb::cast<PresenceExpression &>(node).expr, children);
	return nt::branch(nt::Kind::POSTFIX_OP, nt::token("IS NOT NULL"), "", std::move(children));
}

nt::Node lower_alias(Lowering &cx, nb::handle node) {
	auto &a = nb::cast<AliasedExpression &>(node);
	std::vector<nt::Node> children;
	lower_into(cx, a.expr, children);
	// The alias name comes from the query, so it is escaped, unlike the fixed operator tokens
	// above.
	return nt::branch(nt::Kind::ALIAS, escaped(field_text(a.alias_name)), "", std::move(children));
}

// Turns a bare concept or non-Boolean property in a condition into a presence test: `x.name &
// (x.age > 3)` becomes `(x.name IS NOT NULL) & (x.age > 3)`. An untouched node is returned as the
// same object, which `lower_negation` relies on.
nb::object apply_presence_semantics(nb::handle node) {
	WalkGuard guard(" while applying presence semantics");
	switch (kind_of(node)) {
	case ExprKind::Concept:
	case ExprKind::ConceptReference:
		return presence_of(node);
	case ExprKind::PropertyReference: {
		nb::object decl = nb::cast<PropertyReference &>(node).prop_obj;
		// The typed checks come first, so a Property or Relationship is never put to a truth test.
		if (!decl.is_none() && (as_property(decl) || as_relationship(decl) || truthy(decl))) {
			nb::object type = target_type_of(decl);
			if (!type.is_none() && is_boolean_type(type)) {
				// A Boolean property is itself the condition; a presence test would let rows
				// holding False through.
				return nb::borrow(node);
			}
		}
		return presence_of(node);
	}
	case ExprKind::Expression:
	case ExprKind::Exists: {
		auto &e = nb::cast<Expression &>(node);
		if (op_is(e.op, "&") || op_is(e.op, "|")) {
			nb::object left = apply_presence_semantics(e.left);
			nb::object right = apply_presence_semantics(e.right);
			// A new node is built even when neither side changed, so identity with the input is
			// lost for `&` and `|`.
			return make_node(new Expression(std::move(left), e.op, std::move(right)));
		}
		return nb::borrow(node);
	}
	case ExprKind::Negated: {
		auto &n = nb::cast<NegatedExpression &>(node);
		// Only the operand is rewritten and the strict flag carried over; a comparison inside
		// stays as it is, so `lower_negation` can still recognise an equality.
		return negation_of(apply_presence_semantics(n.expr), n.strict_sql);
	}
	default:
		return nb::borrow(node);
	}
}

} // namespace kelvo
