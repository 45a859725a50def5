// kelvo_duckdb.reasoners.prescriptive.prescriptive_dsl: the constraint forms the comparison
// operators cannot write. Each builds one node; the checks come at solve time.
#include "kelvo/common/core/submodules.hpp"
#include "kelvo/language/expr/nodes.hpp"
#include "kelvo/language/std/aggregate_builders.hpp"
#include "kelvo/reasoners/prescriptive/binders.hpp"

namespace kelvo {

namespace {

constexpr const char *kModule = "kelvo_duckdb.reasoners.prescriptive.prescriptive_dsl";

// Builds a one-argument call node. The names passed in, "sos1" and "sos2", are the strings
// reformulate_markers compares a marker's kind with, so the two must change together.
nb::object marker(const char *func, nb::handle var_ref) {
	nb::list args;
	args.append(var_ref);
	return make_node(new FunctionCallExpression(nb::str(func), std::move(args)));
}

} // namespace

void bind_prescriptive_dsl(nb::module_ &) {
	nb::module_ m = submodule(kModule);
	// The solve turns this into big-M rows, which need finite bounds. A row with upper bound 5
	// that can reach 12, under x == 1, becomes row + 7x <= 12: 5 at x = 1, slack at x = 0.
	m.def(
	    "implies", [](nb::handle left, nb::handle right) { return new_expression(left, "implies", right); },
	    "left"_a.none(), "right"_a.none(), "An indicator constraint: when `left` holds, `right` must hold.");
	// Each pair of columns costs one binary and two rows, so three instances need 3 binaries and 6
	// rows.
	m.def(
	    "all_different", [](nb::args args) { return aggregate_over_last("ALL_DIFFERENT", args); },
	    "Every instance of the argument takes a different value.");
	// Three instances get three binaries with a sum of at most 1, each opening one column.
	m.def(
	    "special_ordered_set_type_1", [](nb::handle var_ref) { return marker("sos1", var_ref); }, "var_ref"_a.none(),
	    "At most one instance of the decision variable may be non-zero.\n\n"
	    "`var_ref` is the property reference passed to Problem.solve_for to declare the variable, e.g.\n"
	    "special_ordered_set_type_1(Option.selected) after\n"
	    "problem.solve_for(Option.selected, type=\"bin\", where=[Option.slot == s]): at most one Option matching\n"
	    "that where clause is selected. The variable's own instance set, from its where=, is the ordered set the\n"
	    "constraint applies over. The solver has no native special ordered sets: the engine reformulates the\n"
	    "marker with auxiliary 0-1 indicator columns when it compiles the problem.");
	// Four instances get three binaries, one per neighbouring pair; the second column may be
	// non-zero under the first or second.
	m.def(
	    "special_ordered_set_type_2", [](nb::handle var_ref) { return marker("sos2", var_ref); }, "var_ref"_a.none(),
	    "At most two instances of the decision variable may be non-zero, and two must be consecutive when the\n"
	    "instances are ordered by the primary key of the variable's concept (the engine assigns instances to\n"
	    "solver columns in that order). `var_ref` is as for special_ordered_set_type_1.");
	m.attr("__all__") =
	    nb::make_tuple("implies", "all_different", "special_ordered_set_type_1", "special_ordered_set_type_2");
}

} // namespace kelvo
