#pragma once
// What the tree rewrites share to read a node: its exact class name, a probe for a child, the
// fields of a query or set operation, and the alias collector the others call.
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/python.hpp"
#include "kelvo/language/expr/base_expression.hpp"
#include "kelvo/language/std/window_nodes.hpp"

#include <string>

namespace kelvo {

std::string class_name(nb::handle h);
bool named(nb::handle h, const char *name);

// A field of a node known by its class name: ours from the typed member, a stand-in of that name
// by attribute; None when a stand-in lacks it.
template <class T, class M>
nb::object field(nb::handle h, ExprKind kind, M T::*member, const char *name) {
	if (kind_of(h) == kind) {
		return nb::borrow(nb::cast<T &>(h).*member);
	}
	nb::object v = generic_attr_opt(h, name);
	return v.is_valid() ? v : nb::none();
}

// A probe for a child: the value when the node has the attribute, else an invalid object.
nb::object probe(nb::handle h, const char *name);

bool is_list_or_tuple(nb::handle h);
// Absent, None or of length 0.
bool empty_or_none(nb::handle h);

nb::object query_filters(nb::handle q);
nb::object query_projections(nb::handle q);
nb::object union_members(nb::handle q);
bool is_union(nb::handle q);

// A new AliasedExpression wrapping the very node `expr`.
nb::object aliased(nb::handle expr, const std::string &name);

// The identities of the concept variables under `node` (or a query) as ints in `out`.
void collect(nb::handle node, nb::set out, bool descend);
void collect_from_query(nb::handle query, nb::set out, bool descend);

// Whether `test` holds for an operand of `node`: left, right, expr, each of exprs, arg, and each
// of args (a list argument by its items).
bool any_operand(nb::handle node, bool (*test)(nb::handle));

// An aggregate's function name, and a window node's field: typed on ours, by attribute on a
// stand-in (None when it lacks it).
nb::object agg_func(nb::handle h);
nb::object window_field(nb::handle node, nb::object WindowNode::*member, const char *name);

} // namespace kelvo
