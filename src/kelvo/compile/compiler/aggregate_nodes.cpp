// The function nodes (kind 6) of aggregates, function calls, distinct projections and case chains.
#include "kelvo/compile/compiler/node_lowering.hpp"

#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/language/expr/aggregate_expression.hpp"
#include "kelvo/language/expr/concept_reference.hpp"
#include "kelvo/language/expr/nodes.hpp"
#include "kelvo/language/query/query_objects.hpp"

namespace kelvo {

namespace {

// Never returns. The message names the aggregate as it was called and covers both likely
// intentions, grouping and filtering, before the case of a condition on a decision variable.
[[noreturn]] void refuse_leading_arguments(nb::handle func) {
	std::string name = text_form(func);
	raise_error(PyExc_ValueError,
	            name +
	                "(...) was called with more than one argument, but multi-argument aggregate calls are only "
	                "supported for internal primitive/union-query construction -- use .per(...) for grouping, or "
	                ".where(...) to FILTER which rows " +
	                name +
	                "(...) counts.\n"
	                "\n"
	                "If the extra argument is a condition on a decision variable (the `count(X, X.slot <= K)` idiom "
	                "for an integrity constraint), neither form applies: an aggregate's .where() selects DATA ROWS "
	                "and is evaluated before the solve. Express the condition as a 0-1 indicator decision and sum it "
	                "instead --\n"
	                "    problem.solve_for(X.picked, type=\"bin\")\n"
	                "    problem.satisfy(model.require(sum(X.picked).per(G) == K))");
}

// Lowers through Python's own `lower` method, so the result follows Python's rules for text; None
// gives an empty string.
std::string lower_case(nb::handle text) {
	return text.is_none() ? std::string() : field_text(text.attr("lower")());
}

} // namespace

// Builds the children in a fixed order: the argument, the separator if there is one, the filters,
// and then either the grouping or the scalar mark.
nt::Node lower_aggregate(Lowering &cx, nb::handle node) {
	auto &a = nb::cast<AggregateExpression &>(node);
	// Leading arguments that are all references are the library's own construction, not written.
	for (const nb::object &lead : items_of(dict_field_or_none(node, "_over"))) {
		if (!as_concept_reference(lead)) {
			refuse_leading_arguments(a.func);
		}
	}
	std::vector<nt::Node> children;
	lower_into(cx, a.arg, children);
	nb::object sep = dict_field_or_none(node, "_sep");
	// The separator gets a function node of its own, so that it cannot be mistaken for a second
	// argument of the aggregate.
	if (!sep.is_none()) {
		std::vector<nt::Node> separator;
		lower_into(cx, sep, separator);
		children.push_back(nt::branch(nt::Kind::FUNCTION_CALL, nt::token("string_join_sep"), "", std::move(separator)));
	}
	if (nb::len(a.filters) > 0) {
		std::vector<nt::Node> filters;
		lower_each(cx, a.filters, filters);
		children.push_back(nt::branch(nt::Kind::FILTERS, "", "", std::move(filters)));
	}
	if (nb::len(a.per) > 0) {
		std::vector<nt::Node> grouping;
		lower_each(cx, a.per, grouping);
		children.push_back(nt::branch(nt::Kind::GROUP_BY, "", "", std::move(grouping)));
	} else if (cx.scalar && cx.scalar->count(node.ptr())) {
		children.push_back(nt::Node(nt::Kind::CONSTANT, nt::token("vesk_scalar_agg"), nt::token("true")));
	}
	return nt::branch(nt::Kind::FUNCTION_CALL, escaped(lower_case(a.func)), "", std::move(children));
}

nt::Node lower_function_call(Lowering &cx, nb::handle node) {
	auto &f = nb::cast<FunctionCallExpression &>(node);
	std::vector<nb::object> args = items_of(f.args);
	std::vector<nt::Node> children;
	// `join([a, b], s)` becomes a `join` node with the children `s`, `a`, `b`. When the first
	// argument is not a list, the call falls through to the general form below and keeps its
	// argument order.
	if (lower_case(f.func_name) == "join" && args.size() >= 2 && PyList_Check(args[0].ptr())) {
		// The separator first, then the items to join.
		lower_into(cx, args[1], children);
		lower_each(cx, args[0], children);
		return nt::branch(nt::Kind::FUNCTION_CALL, nt::token("join"), "", std::move(children));
	}
	for (const nb::object &arg : args) {
		lower_into(cx, arg, children);
	}
	// The function name keeps the case it was written in, unlike an aggregate's name, which is
	// lowered.
	return nt::branch(nt::Kind::FUNCTION_CALL, escaped(field_text(f.func_name)), "", std::move(children));
}

nt::Node lower_distinct(Lowering &cx, nb::handle node) {
	std::vector<nt::Node> children;
	lower_each(cx, nb::cast<DistinctExpression &>(node).exprs, children);
	return nt::branch(nt::Kind::FUNCTION_CALL, nt::token("distinct"), "", std::move(children));
}

nt::Node lower_case_chain(Lowering &cx, nb::handle node) {
	std::vector<nt::Node> children;
	// The arms keep their order, which decides the result: `coalesce` takes the first value that
	// is not null, so an earlier arm wins over a later one.
	lower_each(cx, nb::cast<CaseChain &>(node).arms, children);
	return nt::branch(nt::Kind::FUNCTION_CALL, nt::token("coalesce"), "", std::move(children));
}

} // namespace kelvo
