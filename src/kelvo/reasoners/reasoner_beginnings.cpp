// The beginning of the prescriptive reasoner: the solved-value read the query serializer writes a
// node for.
#include "kelvo/core/gc.hpp"
#include "kelvo/core/interp.hpp"
#include "kelvo/core/submodules.hpp"
#include "kelvo/reasoners/binders.hpp"
#include "kelvo/reasoners/values_expression.hpp"

namespace kelvo {

ProblemVariableValuesExpression *as_values_expression(nb::handle h) {
	if (!h.ptr() || !nb::isinstance<ProblemVariableValuesExpression>(h) || !nb::inst_ready(h)) {
		return nullptr;
	}
	return nb::inst_ptr<ProblemVariableValuesExpression>(h);
}

void bind_reasoner_beginnings(nb::module_ &) {
	nb::module_ variables = submodule("kelvo_duckdb.reasoners.prescriptive.variables");
	nb::class_<ProblemVariableValuesExpression, Expression>(variables, "ProblemVariableValuesExpression",
	                                                        nb::type_slots(gc_slots<ProblemVariableValuesExpression>()))
	    .def(nb::init<nb::object, nb::object, nb::object>(), "left"_a.none(), "right"_a.none(), "sol_index"_a.none())
	    .def_rw("sol_index", &ProblemVariableValuesExpression::sol_index, nb::arg("value").none());
}

} // namespace kelvo
