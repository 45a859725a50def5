// The solved-value read's node, which the serializer writes and the prescriptive area binds.
#include "kelvo/language/expr/values_expression.hpp"
#include "kelvo/common/core/interp.hpp"

namespace kelvo {

ProblemVariableValuesExpression *as_values_expression(nb::handle h) {
	if (!h.ptr() || !nb::isinstance<ProblemVariableValuesExpression>(h) || !nb::inst_ready(h)) {
		return nullptr;
	}
	return nb::inst_ptr<ProblemVariableValuesExpression>(h);
}

} // namespace kelvo
