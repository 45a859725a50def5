#include "kelvo/prescriptive/bind.hpp"

#include "kelvo/prescriptive/binders.hpp"

namespace kelvo {

void bind_prescriptive(nb::module_ &root) {
	bind_prescriptive_variable(root);
	bind_prescriptive_result(root);
	bind_prescriptive_constraint(root);
	bind_prescriptive_dsl(root);
	bind_prescriptive_compiler(root);
	bind_prescriptive_problem(root);
}

} // namespace kelvo
