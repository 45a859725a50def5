// kelvo_duckdb.aggregate_expression: one aggregate function over an argument.
#include "kelvo/language/expr/aggregate_expression.hpp"
#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/gc.hpp"
#include "kelvo/common/core/recursion.hpp"
#include "kelvo/common/core/submodules.hpp"
#include "kelvo/language/expr/binders.hpp"
#include "kelvo/language/expr/dsl_validation.hpp"

namespace kelvo {

namespace {

// Terms go one by one onto the end of the same list object, so repeated calls add up: per(a)
// followed by per(b) leaves [a, b], not [b].
void append_all(nb::list &target, nb::args terms) {
	for (nb::handle term : terms) {
		target.append(term);
	}
}

// Builds the text from the function, the argument and then the two lists, which print in Python's
// own list form, brackets included. The guard bounds the walk, since an argument can itself be a
// deeply nested node.
nb::str aggregate_text(const AggregateExpression &a) {
	WalkGuard guard(" while formatting an aggregate");
	Text text;
	text.str(a.func).lit("(").str(a.arg).lit(")");
	// An empty list leaves its clause out, so a plain aggregate prints as just the function and
	// its argument, such as SUM(x).
	if (a.filters.size() > 0) {
		text.lit(" FILTER (").str(a.filters).lit(")");
	}
	if (a.per.size() > 0) {
		text.lit(" GROUP BY ").str(a.per);
	}
	return text.done();
}

} // namespace

void bind_aggregate_expression(nb::module_ &) {
	nb::module_ m = submodule("kelvo_duckdb.aggregate_expression");
	nb::class_<AggregateExpression, BaseExpression>(
	    m, "AggregateExpression",
	    "Represents a SQL aggregate function (e.g. SUM, COUNT, MIN, MAX, AVG) within a query.",
	    nb::type_slots(gc_slots<AggregateExpression>()))
	    .def(
	        "__init__",
	        [](AggregateExpression *self, nb::object func, nb::object arg) {
		        // This test comes first because normalisation would hand a string back unchanged
		        // and it would be stored as an ordinary argument.
		        if (PyUnicode_Check(arg.ptr())) {
			        nb::object lower = func.attr("lower")();
			        raise_error(
			            PyExc_TypeError,
			            nb::cast<std::string>(
			                Text()
			                    .str(lower)
			                    .lit("(")
			                    .str(nb::repr(arg))
			                    .lit(") received a bare string -- that's SQL syntax, not Kelvo; a string literal "
								     "never identifies rows to aggregate over (extract_variables can't resolve "
								     "one to a concept, so it silently compiles with no FROM clause at all). Pass "
								     "the concept or property directly instead, e.g. ")
			                    .str(lower)
			                    .lit("(Sale).")
			                    .done()));
		        }
		        // Both checks run before the placement new, so a refused call leaves no half-built
		        // node behind. The function is also read here before the next line moves it away;
		        // swapping the two lines would pass an emptied object.
		        nb::object normalised = normalize_single_value_query_argument(arg, func);
		        new (self) AggregateExpression(std::move(func), std::move(normalised));
	        },
	        "func"_a.none(), "arg"_a.none())
	    .def_rw("func", &AggregateExpression::func, nb::arg("value").none())
	    .def_rw("arg", &AggregateExpression::arg, nb::arg("value").none())
	    .def_rw("_per", &AggregateExpression::per)
	    .def_rw("_filters", &AggregateExpression::filters)
	    .def(
	        "per",
	        [](nb::handle self, nb::args grouping) {
		        // Both refusals look at the whole tuple before anything is appended, so a call
		        // that fails leaves the grouping as it was.
		        reject_per_builder(grouping);
		        reject_none(grouping, nb::str("per"));
		        append_all(nb::cast<AggregateExpression &>(self).per, grouping);
		        // The node is changed in place and returned itself, so calls can be chained and
		        // other holders of the node see the new grouping too.
		        return nb::borrow(self);
	        },
	        "Specifies the grouping columns/concepts for the aggregate.")
	    .def(
	        "where",
	        [](nb::handle self, nb::args filters) {
		        // As in per, the check precedes the append, so where(cond, None) adds neither
		        // term.
		        reject_none(filters, nb::str("where"));
		        append_all(nb::cast<AggregateExpression &>(self).filters, filters);
		        return nb::borrow(self);
	        },
	        "Specifies conditional filtering on the aggregate.")
	    .def("__repr__", &aggregate_text);
}

} // namespace kelvo
