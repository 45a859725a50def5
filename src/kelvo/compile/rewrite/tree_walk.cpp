#include "kelvo/compile/rewrite/tree_walk.hpp"

#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/module_attr.hpp"
#include "kelvo/language/expr/aggregate_expression.hpp"
#include "kelvo/language/query/query_objects.hpp"
#include "kelvo/language/std/window_nodes.hpp"

namespace kelvo {

// PyType_GetName returns a new reference to the short name without its module, hence the steal; on
// failure the pending Python error is thrown.
std::string class_name(nb::handle h) {
	nb::object name = nb::steal(PyType_GetName(Py_TYPE(h.ptr())));
	if (!name.is_valid()) {
		throw nb::python_error();
	}
	return nb::cast<std::string>(name);
}

// The exact type's name is compared, so a subclass with another name does not match its base.
bool named(nb::handle h, const char *name) {
	return !h.is_none() && class_name(h) == name;
}

nb::object probe(nb::handle h, const char *name) {
	return generic_attr_opt(h, name);
}

bool is_list_or_tuple(nb::handle h) {
	return nb::isinstance<nb::list>(h) || nb::isinstance<nb::tuple>(h);
}

// A value without `__len__` counts as present, so the number 0 is not empty.
bool empty_or_none(nb::handle h) {
	return !h.is_valid() || h.is_none() || (nb::hasattr(h, "__len__") && nb::len(h) == 0);
}

nb::object query_filters(nb::handle q) {
	if (Query *query = as_query(q)) {
		return query->filters;
	}
	return nb::getattr(q, "filters");
}

nb::object query_projections(nb::handle q) {
	if (Query *query = as_query(q)) {
		return query->projections;
	}
	if (UnionQuery *u = as_union_query(q)) {
		return u->projections;
	}
	return nb::getattr(q, "projections");
}

nb::object union_members(nb::handle q) {
	if (UnionQuery *u = as_union_query(q)) {
		return u->queries;
	}
	return nb::getattr(q, "queries");
}

bool is_union(nb::handle q) {
	return as_union_query(q) != nullptr;
}

nb::object aliased(nb::handle expr, const std::string &name) {
	return module_attr("kelvo_duckdb.expression", "AliasedExpression")(expr, nb::str(name.c_str()));
}

// Stops at the first hit. A None in left, right, expr or arg is still passed on, so `test` must
// accept None. Among args only a list is opened, one level deep; a tuple goes to `test` whole.
bool any_operand(nb::handle node, bool (*test)(nb::handle)) {
	for (const char *name : {"left", "right", "expr"}) {
		if (nb::object v = probe(node, name); v.is_valid() && test(v)) {
			return true;
		}
	}
	if (nb::object v = probe(node, "exprs"); v.is_valid() && !v.is_none()) {
		for (nb::handle e : v) {
			if (test(e)) {
				return true;
			}
		}
	}
	if (nb::object v = probe(node, "arg"); v.is_valid() && test(v)) {
		return true;
	}
	if (nb::object v = probe(node, "args"); v.is_valid() && !v.is_none()) {
		for (nb::handle a : v) {
			if (nb::isinstance<nb::list>(a)) {
				for (nb::handle item : a) {
					if (test(item)) {
						return true;
					}
				}
			} else if (test(a)) {
				return true;
			}
		}
	}
	return false;
}

nb::object agg_func(nb::handle h) {
	return field(h, ExprKind::Aggregate, &AggregateExpression::func, "func");
}

nb::object window_field(nb::handle node, nb::object WindowNode::*member, const char *name) {
	if (auto *e = as_expression(node)) {
		if (auto *w = dynamic_cast<WindowNode *>(e)) {
			return nb::borrow(w->*member);
		}
	}
	nb::object v = generic_attr_opt(node, name);
	return v.is_valid() ? v : nb::none();
}

} // namespace kelvo
