#include "kelvo/language/expr/base_expression.hpp"
#include "kelvo/language/expr/concept_reference.hpp"
#include "kelvo/language/expr/nodes.hpp"

#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/frames.hpp"
#include "kelvo/common/core/recursion.hpp"
#include "kelvo/language/expr/property_reference.hpp"
#include "kelvo/language/expr/schema_hooks.hpp"

#include <string_view>

namespace kelvo {

const char *const kTruthMessage =
    "Kelvo expressions don't support Python's `and`/`or`/`not` (Python calls __bool__ on the operand(s), which "
    "can't be overloaded) -- use `&` for and, `|` for or, and not_(...)/`~` for not: (a & b) not (a and b), (a | b) "
    "not (a or b), not_(a)/~a not (not a).";

// Relies on virtual dispatch, so it has to run from the destructor of the type that overrides
// visit_refs. By the time the base destructor runs, the call would reach the empty base version
// and no child would be deferred.
void BaseExpression::release_children() {
	visit_refs([](nb::object &ref) { release_deferred(std::move(ref)); });
}

BaseExpression *as_expression(nb::handle h) {
	// A Python subclass can exist before its base __init__ has run; its C++ part is then not
	// constructed, and reading the kind from it would be undefined. The readiness test turns that
	// case into nullptr.
	if (!h.ptr() || !nb::isinstance<BaseExpression>(h) || !nb::inst_ready(h)) {
		return nullptr;
	}
	return nb::cast<BaseExpression *>(h);
}

ConceptReference *as_concept_reference(nb::handle h) {
	if (!h.ptr() || !nb::isinstance<ConceptReference>(h) || !nb::inst_ready(h)) {
		return nullptr;
	}
	return nb::inst_ptr<ConceptReference>(h);
}

ExprKind kind_of(nb::handle h) {
	BaseExpression *node = as_expression(h);
	return node ? node->kind : ExprKind::Other;
}

Text &Text::lit(const char *text) {
	parts_.append(nb::str(text));
	return *this;
}

Text &Text::str(nb::handle value) {
	parts_.append(str_of(value));
	return *this;
}

Text &Text::fmt(nb::handle value) {
	parts_.append(format_of(value));
	return *this;
}

Text &Text::join_str(nb::handle items, const char *sep) {
	// The separator goes before each element but the first, so one element gets none and an empty
	// iterable adds nothing.
	bool first = true;
	for (nb::handle item : nb::iter(items)) {
		if (!first) {
			lit(sep);
		}
		first = false;
		str(item);
	}
	return *this;
}

nb::str Text::done() const {
	return nb::borrow<nb::str>(nb::str("").attr("join")(parts_));
}

// No frame at that depth or a name that is not text means "not ours": the answer is all the caller
// wants, so the error is dropped.
bool caller_is_internal(int back) {
	bool internal = false;
	guard_ordinary(
	    [&] {
		    std::optional<std::string> name = frame_module_name(back);
		    // Twelve is the length of the package name, so "kelvo_duckdb.wrapper" is cut to
		    // "kelvo_duckdb" and matches. A shorter module name is compared whole and fails.
		    internal = name && std::string_view(*name).substr(0, 12) == "kelvo_duckdb";
	    },
	    [&](nb::python_error &) { internal = false; });
	return internal;
}

bool is_concept_object(nb::handle value) {
	return kind_of(value) == ExprKind::Concept || schema_hooks().is_concept_instance(value);
}

bool is_concept_reference_object(nb::handle value) {
	return kind_of(value) == ExprKind::ConceptReference || schema_hooks().is_concept_reference_instance(value);
}

bool is_concept_like(nb::handle value) {
	return is_concept_object(value) || is_concept_reference_object(value);
}

bool is_property_reference(nb::handle value) {
	return kind_of(value) == ExprKind::PropertyReference ||
	       is_instance_of(value, "kelvo_duckdb.expression", "PropertyReference");
}

namespace {

// Operators are matched by exact text: ">" and "&" yield a condition, while "+" falls through to
// false.
bool is_boolean_op(nb::handle op) {
	for (const char *text : {"in", "<", ">=", "<=", ">", "=", "==", "not in", "|", "&", "!="}) {
		if (text_is(op, text)) {
			return true;
		}
	}
	return false;
}

} // namespace

bool is_boolean_valued(nb::handle value) {
	switch (kind_of(value)) {
	case ExprKind::Expression:
	case ExprKind::Exists:
		// Exists nodes share this branch because ExistsExpression derives from Expression and so
		// carries an operator as well.
		return is_boolean_op(nb::cast<Expression &>(value).op);
	case ExprKind::Negated:
	case ExprKind::Presence:
	case ExprKind::RelationshipCall:
	case ExprKind::PropertyReferenceCall:
	case ExprKind::Concept:
	case ExprKind::ConceptReference:
		return true;
	// Leaves the switch rather than answering, because a property counts as a condition only if
	// its declared type is Boolean, which is checked below.
	case ExprKind::PropertyReference:
		break;
	default:
		if (is_concept_like(value)) {
			return true;
		}
		if (!is_property_reference(value)) {
			return false;
		}
	}
	PropertyReference *ref = as_property_reference(value);
	nb::object prop = ref ? ref->prop_obj : attr_or(value, "prop_obj", nb::none());
	if (prop.is_none() || !truthy(prop)) {
		return false;
	}
	std::optional<ValueTypeName> type = schema_hooks().value_type_name(prop);
	if (!type) {
		return false;
	}
	// A type given as text is compared without regard to case, so "BOOLEAN" passes; otherwise the
	// name has to be exactly "Boolean".
	return type->is_text ? text_is(type->name.attr("lower")(), "boolean") : text_is(type->name, "Boolean");
}

} // namespace kelvo
