// The wrapping and call nodes of kelvo_duckdb.expression.
#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/fields.hpp"
#include "kelvo/common/core/gc.hpp"
#include "kelvo/common/core/recursion.hpp"
#include "kelvo/language/expr/nodes.hpp"
#include "kelvo/language/expr/schema_hooks.hpp"

#include "kelvo/language/expr/binders.hpp"
#include <vector>

namespace kelvo {

namespace {

// One text for both ways a negation is made, new_negation and the Python constructor, so the
// refusal reads the same from either.
const char *const kNegatedIsinMessage =
    "this negates an isin([...]) call whose list contains None -- SQL's NOT IN with a NULL in the list matches no "
    "rows at all (NULL comparisons are UNKNOWN, not False), which is almost never what 'exclude these values' means. "
    "Drop None from the list first, e.g. isin([v for v in values if v is not None]).";

// Formatting a child can come back into this function when aliases are nested, so the guard stays
// in force until the whole text is built. The formatters below follow the same pattern.
nb::str aliased_text(const AliasedExpression &e) {
	WalkGuard guard(" while formatting an aliased expression");
	return Text().str(e.expr).lit(" AS ").str(e.alias_name).done();
}

nb::str presence_text(const PresenceExpression &e) {
	WalkGuard guard(" while formatting a presence test");
	return Text().lit("(").str(e.expr).lit(" IS NOT NULL)").done();
}

nb::str distinct_text(const DistinctExpression &e) {
	WalkGuard guard(" while formatting a distinct expression");
	return Text().lit("DISTINCT ").join_str(e.exprs, ", ").done();
}

// The brackets keep a compound operand such as `a | b` readable as one negated whole. strict_sql
// does not show in the text.
nb::str negated_text(const NegatedExpression &e) {
	WalkGuard guard(" while formatting a negation");
	return Text().lit("NOT (").str(e.expr).lit(")").done();
}

nb::str function_call_text(const FunctionCallExpression &e) {
	WalkGuard guard(" while formatting a function call");
	return Text().str(e.func_name).lit("(").join_str(e.args, ", ").lit(")").done();
}

nb::str property_call_text(const PropertyReferenceCall &e) {
	WalkGuard guard(" while formatting a traversal call");
	return Text().str(e.prop_ref).lit("(").str(e.target).lit(")").done();
}

nb::str relationship_call_text(const RelationshipCall &e) {
	WalkGuard guard(" while formatting a relationship call");
	// The null fallback marks a missing name, which keeps it distinct from a name that is present
	// but None.
	nb::object name = schema_hooks().declaration_name(e.rel, nb::handle());
	if (!name.is_valid()) {
		name = e.rel.attr("name"); // raises the host's AttributeError
	}
	return Text().str(name).lit("(").join_str(e.args, ", ").lit(")").done();
}

// Turns the single wrapped query's SQL into a distinct one: a leading SELECT is rewritten in
// place, other statements are wrapped as a subquery. Zero or several items, or an item without
// to_sql, end in NotImplementedError.
nb::object distinct_to_sql(const DistinctExpression &e) {
	const char *refusal = "to_sql is only supported on DistinctExpression wrapping a Query object";
	// Any sized iterable counts, a set included; an unsized one holds no single query, and the
	// refusal below says so in place of its TypeError.
	nb::object query;
	// An error can come after the loop has already stored an item, so the handler empties `query`
	// again and the failure meets the same refusal as a wrong count.
	guard_ordinary(
	    [&] {
		    if (nb::len(e.exprs) == 1) {
			    for (nb::handle only : nb::iter(e.exprs)) {
				    query = nb::borrow(only);
			    }
		    }
	    },
	    [&](nb::python_error &) { query = nb::object(); });
	if (!query.is_valid() || !PyObject_HasAttrString(query.ptr(), "to_sql")) {
		raise_error(PyExc_NotImplementedError, refusal);
	}
	nb::object sql = query.attr("to_sql")();
	// Stripped and upper-cased for the prefix test only. The rewrite works on the untouched `sql`,
	// since upper-casing would also change string literals and quoted names.
	nb::object head = sql.attr("strip")().attr("upper")();
	// The prefix includes a space, so a SELECT followed directly by a line break fails the test
	// and takes the outer wrapping instead.
	if (truthy(head.attr("startswith")("SELECT "))) {
		// For example, `  select a FROM t` becomes `SELECT DISTINCT a FROM t`: the match takes the
		// leading blanks with it, and a SELECT inside a subquery stays as it was.
		nb::module_ re = nb::module_::import_("re");
		return re.attr("sub")(R"(^\s*SELECT\b)", "SELECT DISTINCT", sql, "count"_a = 1,
		                      "flags"_a = re.attr("IGNORECASE"));
	}
	// A statement that is not a plain SELECT (WITH ..., VALUES ...) is made distinct from outside.
	return Text().lit("SELECT DISTINCT * FROM (").str(sql).lit(")").done();
}

} // namespace

// Depth-first, left before right, with an explicit stack: a long chain of `&` stays off the C stack.
bool contains_isin_with_none(nb::handle expr) {
	// The stack owns its entries, because the attribute reads and comparisons below may run Python
	// code that drops other references to a node.
	std::vector<nb::object> pending{nb::borrow(expr)};
	while (!pending.empty()) {
		nb::object node = std::move(pending.back());
		pending.pop_back();
		if (node.is_none()) {
			continue;
		}
		// Our two-operand nodes by their fields; anything else that carries the three names takes
		// part through its attributes (a member reference through its own attribute rule).
		BaseExpression *base = as_expression(node);
		// The cast relies on these two tags being used only by Expression and types derived from
		// it. A new tag for a derived type has to be added here, or its nodes go the slower
		// attribute way.
		Expression *e = base && (base->kind == ExprKind::Expression || base->kind == ExprKind::Exists)
		                    ? static_cast<Expression *>(base)
		                    : nullptr;
		// An absent attribute reads as None, which matches none of the operators below, so a
		// foreign leaf is simply passed over.
		auto field = [&](nb::object Expression::*member, const char *name) {
			return e ? e->*member : attr_or(node, name, nb::none());
		};
		nb::object op = field(&Expression::op, "op");
		if (text_is(op, "in")) {
			nb::object right = field(&Expression::right, "right");
			// Only literal collections are searched. Another right side, such as a query, is not
			// tested for membership and counts as holding no None.
			if (PyList_Check(right.ptr()) || PyTuple_Check(right.ptr()) || PyAnySet_Check(right.ptr())) {
				if (contains(right, nb::none())) {
					return true;
				}
			}
		} else if (text_is(op, "&") || text_is(op, "|")) {
			// The left operand is pushed last so that it is popped first. For `(x in [1, None]) &
			// y` the `in` node is looked at before `y`, and the walk returns true without reaching
			// `y`.
			nb::object left = field(&Expression::left, "left");
			pending.push_back(field(&Expression::right, "right"));
			pending.push_back(std::move(left));
		}
	}
	return false;
}

// The C++ way to build a negation. It repeats the check of the Python `__init__`, which this path
// does not run, and raises ValueError before a node is allocated.
nb::object new_negation(nb::handle expr, bool strict_sql) {
	if (contains_isin_with_none(expr)) {
		raise_error(PyExc_ValueError, kNegatedIsinMessage);
	}
	return make_node(new NegatedExpression(nb::borrow(expr), nb::bool_(strict_sql)));
}

void bind_wrapping_nodes(nb::module_ &m) {
	// nanobind needs BaseExpression registered before these classes name it as their base.
	// Arguments are marked `.none()` because nanobind otherwise refuses None for a named argument,
	// while a node may hold None as a leaf.
	nb::class_<AliasedExpression, BaseExpression> aliased(m, "AliasedExpression",
	                                                      "Represents an aliased expression node: expr AS alias_name.",
	                                                      nb::type_slots(gc_slots<AliasedExpression>()));
	aliased.def(nb::init<nb::object, nb::object>(), "expr"_a.none(), "alias_name"_a.none())
	    .def("__repr__", &aliased_text);
	open_field(aliased, "expr", &AliasedExpression::expr);
	open_field(aliased, "alias_name", &AliasedExpression::alias_name);

	// The Python base is BaseExpression, although the C++ parent is a Wrapping instantiation,
	// which has no binding of its own here.
	nb::class_<PresenceExpression, BaseExpression> presence(m, "PresenceExpression",
	                                                        "Represents a presence check: expr IS NOT NULL.",
	                                                        nb::type_slots(gc_slots<PresenceExpression>()));
	presence.def(nb::init<nb::object>(), "expr"_a.none()).def("__repr__", &presence_text);
	open_field(presence, "expr", &PresenceExpression::expr);

	nb::class_<DistinctExpression, BaseExpression> distinct(m, "DistinctExpression",
	                                                        "Represents distinct elements projection: DISTINCT exprs.",
	                                                        nb::type_slots(gc_slots<DistinctExpression>()));
	distinct.def(nb::init<nb::object>(), "exprs"_a.none())
	    .def("to_sql", &distinct_to_sql)
	    .def("__repr__", &distinct_text);
	open_field(distinct, "exprs", &DistinctExpression::exprs);

	m.def("_contains_isin_with_none", &contains_isin_with_none, "expr"_a.none());

	nb::class_<NegatedExpression, BaseExpression> negated(m, "NegatedExpression",
	                                                      "Represents negation of an expression: NOT (expr).",
	                                                      nb::type_slots(gc_slots<NegatedExpression>()));
	negated
	    .def(
	        "__init__",
	        [](NegatedExpression *self, nb::object expr, nb::object strict_sql) {
		        // The check comes before the placement new, so a refused operand leaves no
		        // constructed node behind.
		        if (contains_isin_with_none(expr)) {
			        raise_error(PyExc_ValueError, kNegatedIsinMessage);
		        }
		        new (self) NegatedExpression(std::move(expr), std::move(strict_sql));
	        },
	        "expr"_a.none(), "strict_sql"_a.none() = false)
	    .def("__repr__", &negated_text);
	open_field(negated, "strict_sql", &NegatedExpression::strict_sql);
	open_field(negated, "expr", &NegatedExpression::expr);

	nb::class_<FunctionCallExpression, BaseExpression> call(
	    m, "FunctionCallExpression", "Represents a standard library or custom function call expression.",
	    nb::type_slots(gc_slots<FunctionCallExpression>()));
	call.def(nb::init<nb::object, nb::object>(), "func_name"_a.none(), "args"_a.none())
	    .def("__repr__", &function_call_text);
	open_field(call, "func_name", &FunctionCallExpression::func_name);
	open_field(call, "args", &FunctionCallExpression::args);

	nb::class_<PropertyReferenceCall, BaseExpression> prop_call(
	    m, "PropertyReferenceCall",
	    "Represents an active traversal assertion in a query: e.g., Order.customer(Customer).",
	    nb::type_slots(gc_slots<PropertyReferenceCall>()));
	prop_call.def(nb::init<nb::object, nb::object>(), "prop_ref"_a.none(), "target"_a.none())
	    .def("__repr__", &property_call_text);
	open_field(prop_call, "prop_ref", &PropertyReferenceCall::prop_ref);
	open_field(prop_call, "target", &PropertyReferenceCall::target);

	m.def(
	    "_resolve_navigated_endpoints",
	    [](nb::handle rel, nb::handle args) { return schema_hooks().resolve_navigated_endpoints(rel, args); },
	    "rel"_a.none(), "args"_a.none());

	nb::class_<RelationshipCall, BaseExpression> rel_call(
	    m, "RelationshipCall", "Represents a relationship check: e.g., high_value(Customer).",
	    nb::type_slots(gc_slots<RelationshipCall>()));
	rel_call
	    .def(
	        "__init__",
	        [](RelationshipCall *self, nb::object rel, nb::object args) {
		        // The node keeps the resolved endpoints, not the arguments as passed. Resolving
		        // comes first, so an error there leaves the object unconstructed.
		        nb::object resolved = schema_hooks().resolve_navigated_endpoints(rel, args);
		        new (self) RelationshipCall(std::move(rel), std::move(resolved));
	        },
	        "rel"_a.none(), "args"_a.none())
	    .def_prop_rw(
	        "is_optional", [](const RelationshipCall &r) { return r.is_optional; },
	        [](nb::handle self, nb::handle value) { nb::cast<RelationshipCall &>(self).is_optional = truthy(value); },
	        nb::arg("value").none())
	    .def("optional",
		     [](nb::handle self) {
		         // Changes this call in place and hands back the same Python object, so
		         // `rel(x).optional()` can be used directly inside a larger expression.
		         nb::cast<RelationshipCall &>(self).is_optional = true;
		         return nb::borrow(self);
	         })
	    .def("__repr__", &relationship_call_text);
	open_field(rel_call, "rel", &RelationshipCall::rel);
	open_field(rel_call, "args", &RelationshipCall::args);
}

} // namespace kelvo
