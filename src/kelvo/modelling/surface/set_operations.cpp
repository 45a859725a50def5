#include "kelvo/modelling/surface/set_operations.hpp"

#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/recursion.hpp"
#include "kelvo/language/expr/aggregate_expression.hpp"
#include "kelvo/language/expr/nodes.hpp"
#include "kelvo/language/expr/property_reference.hpp"
#include "kelvo/language/query/active_model.hpp"
#include "kelvo/language/query/query_objects.hpp"
#include "kelvo/modelling/surface/model_inference.hpp"

#include <string>

namespace kelvo {

namespace {

// The node behind `h` when it is an instance of T (subclasses included) whose C++ object exists.
template <class T>
T *instance_of(nb::handle h) {
	if (!h.ptr() || !nb::isinstance<T>(h) || !nb::inst_ready(h)) {
		return nullptr;
	}
	return nb::inst_ptr<T>(h);
}

bool class_named(nb::handle h, const char *name) {
	return text_is(nb::handle(reinterpret_cast<PyObject *>(Py_TYPE(h.ptr()))).attr("__name__"), name);
}

// What a node of another class named "AggregateExpression" holds under `name`; nothing when absent.
nb::object foreign_field(nb::handle node, const char *name) {
	nb::object value = generic_attr_opt(node, name);
	return value.is_valid() ? value : nb::none();
}

class PrimitiveWalk {
public:
	nb::list found() const {
		return nb::list(found_);
	}

	void visit(nb::handle node) {
		if (node.is_none()) {
			return;
		}
		WalkGuard guard("find_primitive_references");
		if (class_named(node, "PrimitiveReference")) {
			// The value variable's own equality decides what counts as one: its name.
			if (!contains(found_, node)) {
				found_[node] = nb::none();
			}
		} else if (auto *e = instance_of<Expression>(node)) {
			visit(e->left);
			visit(e->right);
		} else if (auto *n = instance_of<NegatedExpression>(node)) {
			visit(n->expr);
		} else if (auto *p = instance_of<PresenceExpression>(node)) {
			visit(p->expr);
		} else if (auto *a = instance_of<AliasedExpression>(node)) {
			visit(a->expr);
		} else if (auto *f = instance_of<FunctionCallExpression>(node)) {
			visit_each(f->args);
		} else if (class_named(node, "AggregateExpression")) {
			if (auto *agg = instance_of<AggregateExpression>(node)) {
				visit(agg->arg);
				visit_each(agg->filters);
				visit_each(agg->per);
			} else {
				visit(foreign_field(node, "arg"));
				visit_each(foreign_field(node, "_filters"));
				visit_each(foreign_field(node, "_per"));
			}
		} else if (auto *r = instance_of<PropertyReference>(node)) {
			visit(r->concept_ref);
		} else if (auto *c = instance_of<PropertyReferenceCall>(node)) {
			visit(c->prop_ref);
			visit(c->target);
		} else if (auto *rc = instance_of<RelationshipCall>(node)) {
			visit(rc->rel);
			visit_each(rc->args);
		}
	}

private:
	void visit_each(nb::handle items) {
		if (items.is_none()) {
			return;
		}
		for (nb::handle item : items) {
			visit(item);
		}
	}

	nb::dict found_; // insertion-ordered, keyed by the variables' own equality
};

// An aggregate reached through two-operand nodes alone: a scalar value where a query belongs. The
// refusal exists because the set operations combine row sets, and adding scalars is what such a
// call means to do.
bool is_bare_aggregate_expression(nb::handle node) {
	WalkGuard guard("_is_bare_aggregate_expression");
	if (instance_of<AggregateExpression>(node)) {
		return true;
	}
	Expression *e = instance_of<Expression>(node);
	if (!e) {
		return false;
	}
	return is_bare_aggregate_expression(e->left) || is_bare_aggregate_expression(e->right);
}

// The model of the first argument that has one, else the calling thread's active model.
nb::object model_of_arguments(nb::handle queries) {
	for (nb::handle arg : queries) {
		nb::object model = attr_opt(arg, "model");
		if (model.is_valid()) {
			return model.is_none() ? get_active_model() : model;
		}
	}
	return get_active_model();
}

std::string operation_name(nb::handle set_op) {
	return text_of(set_op.attr("lower")());
}

[[noreturn]] void refuse_bare_aggregate(const std::string &op, nb::handle expr) {
	raise_error(PyExc_TypeError,
	            op + "(...) received " + repr_text(expr) + ", a bare aggregate expression, not a query -- " + op +
	                "(...) combines the ROW SETS of same-shaped queries (a SQL UNION), it does not add scalar values "
	                "together. Use plain addition instead, e.g. sum(a) + sum(b) + sum(c), not " +
	                op + "(sum(a), sum(b), sum(c)).");
}

[[noreturn]] void refuse_member_reference(const std::string &op, nb::handle expr) {
	raise_error(PyExc_TypeError,
	            op + "(...) received " + repr_text(expr) +
	                ", which isn't something this can turn into a query column -- a bare property reference like A.id "
	                "has no query to union; build a proper single-column query first, e.g. " +
	                op + "(where(...).select(A.id.alias('id')), ...).");
}

} // namespace

nb::list find_primitive_references(nb::handle expr) {
	PrimitiveWalk walk;
	walk.visit(expr);
	return walk.found();
}

nb::object combine_queries(nb::handle queries, nb::handle set_op) {
	nb::object model = model_of_arguments(queries);
	nb::list members;
	for (nb::handle arg : queries) {
		if (!nb::isinstance<BaseExpression>(arg)) {
			members.append(arg);
			continue;
		}
		// The condition itself, not a copy, filters the query that projects its value variables.
		nb::object derived = nb::type<Query>()(model);
		nb::list filters;
		filters.append(arg);
		nb::list projections = find_primitive_references(arg);
		derived.attr("filters") = filters;
		derived.attr("projections") = projections;
		if (nb::len(projections) == 0) {
			if (is_bare_aggregate_expression(arg)) {
				refuse_bare_aggregate(operation_name(set_op), arg);
			}
			if (instance_of<PropertyReference>(arg)) {
				refuse_member_reference(operation_name(set_op), arg);
			}
		}
		members.append(derived);
	}
	// The members run as one statement on one connection.
	for (nb::handle member : members) {
		nb::object own = attr_opt(member, "model");
		if (own.is_valid() && !own.is_none() && !own.is(model)) {
			raise_error(PyExc_ValueError, more_than_one_model_message());
		}
	}
	return nb::type<UnionQuery>()(members, "set_op"_a = set_op);
}

} // namespace kelvo
